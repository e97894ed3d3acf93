// What one frame from the daemon says, read from its parsed JSON.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>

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
};

// Reads reply (borrowed). A non-string "content" or "error" is read in its
// JSON text, which stays valid as long as reply does.
reply_reading read_reply(json_object *reply);
