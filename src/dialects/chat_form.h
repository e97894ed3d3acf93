// The chat form: the one in-memory form of a chat that every dialect writes
// its provider's body from. It is a chat-completions request as a json-c
// tree, the form the framed protocol carries and the OpenAI-compatible
// rows take, read by the strict reader (common/json_reader.h): numbers keep
// their digits and members no rule knows are kept, so a chat whose
// provider speaks this form passes as it came. The daemon's own keys may
// sit beside the chat's members; every writer leaves them out.
#pragma once

#include <json-c/json.h>

// True for the keys the daemon reads itself: a provider would reject them
// or, for the credential, must never see them in a body.
bool is_daemon_key(const char *key);

// True for the daemon's keys and for "model" and "messages", which every
// writer puts in its own place (or its own shape) before the other members.
bool is_written_apart(const char *key);

// The chat's "model" when it is a non-empty string, else the row's default
// (default_model). New reference, or null when memory runs out.
json_object *chat_model(json_object *chat, const char *default_model);

// Passes value (possibly JSON null, which json-c represents as a null
// pointer) under key, shared. False when memory runs out.
[[nodiscard]] bool pass_member(json_object *out, const char *key,
                               json_object *value);

// True when the chat asks for a stream: "stream" is the JSON true. Any
// other value, or none, asks for one reply.
bool asks_for_stream(json_object *chat);
