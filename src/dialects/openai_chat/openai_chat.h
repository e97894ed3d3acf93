// The chat-completions dialect, which the OpenAI-compatible rows speak. Its
// request form is the chat form itself (dialects/chat_form.h), so a chat
// goes to these rows as it came, less the daemon's keys. Its functions are
// named here for its table entry and for the dialects that differ from it
// only in a few (ollama, velto_backend).
#pragma once

#include <json-c/json.h>

#include <cstddef>

#include "dialects/dialect.h"

extern const dialect OPENAI_CHAT_DIALECT;

// The body: "messages" as given, "model" (the row's default when the chat
// names none), then every other member in the chat's order; for a streamed
// chat to a row that counts a stream's tokens only when asked,
// "stream_options": {"include_usage": true} unless the chat has its own.
outcome openai_chat_write_request(json_object *chat, const provider_entry *row,
                                  sized_text *body, request_error *error);

// usage.prompt_tokens and usage.completion_tokens, with
// usage.prompt_tokens_details.cached_tokens when given.
json_object *openai_chat_read_usage(json_object *answer);

// The count of cached input tokens, which this form counts inside
// prompt_tokens and names apart (new reference, or null).
json_object *openai_chat_cached_count(json_object *answer);

// choices[0].message: its content (a string, or the text parts joined),
// tool calls, legacy function call and refusal, and choices[0]'s
// finish_reason. Reasoning members are never read.
outcome openai_chat_read_answer(json_object *answer, chat_answer *out);

// The same from the answer's text (answer_scan.h), for an answer whose
// reply needs nothing but strings and counts.
outcome openai_chat_scan_answer(const char *text, size_t len, chat_answer *out);

// A chunk: choices[0].delta's content, refusal, tool call and function call
// fragments, its finish_reason, and usage (at the top level, or inside the
// row's usage holder).
outcome openai_chat_read_event(stream_assembly *assembly, json_object *chunk,
                               stream_delta *delta);

// {"choices":[{"index":0,"message":{...},"finish_reason":…}],"usage":{…}},
// or {"error":…}.
json_object *openai_chat_stream_answer(stream_assembly *assembly);
