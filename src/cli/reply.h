// What one frame from the daemon says, read from its parsed JSON.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

enum class reply_kind : uint8_t {
  text,    // {"content": …}: the answer's text
  delta,   // {"delta": "…"}: the next piece of a streamed answer
  error,   // {"error": …}, or a content beginning "Provider Error: " or
           // "Request Error: "
  models,  // {"models": […]}
  other,   // JSON of no shape velto knows
};

struct reply_reading {
  reply_kind kind = reply_kind::other;
  const char *text = nullptr;  // text, delta, error: borrowed from the reply
  size_t text_len = 0;
  json_object *models = nullptr;  // models: the array, borrowed
  // Beside the text of a chat's answer, borrowed; null when absent.
  json_object *tool_calls = nullptr;     // [{"function":{"name","arguments"}}]
  json_object *function_call = nullptr;  // {"name","arguments"}
  json_object *refusal = nullptr;        // a string
};

// Reads reply (borrowed). A non-string "content" or "error" is read in its
// JSON text, which stays valid as long as reply does.
reply_reading read_reply(json_object *reply);

// What a person reads of an error reply: for a provider's own error its
// message ("bad key", found in the error object the provider sent), the
// HTTP status and how long the provider asked to wait; any other error
// text as it stands.
std::string error_message(json_object *reply, const reply_reading &reading);

// One "tool call: name(arguments)" line per call of the answer, in order
// (the legacy single function_call included).
std::string tool_call_lines(const reply_reading &reading);
