// The answer form: the one in-memory form of a chat answer, whatever the
// dialect it came in. Each dialect reads its provider's answers into it;
// each writer of a reply writes from it (the framed reply today:
// reply/chat_reply.h). Tool calls are in the chat-completions shape and the
// finish reason in its words, whatever the provider wrote.
#pragma once

#include <json-c/json.h>

#include <cstddef>

#include "common/byte_buffer.h"
#include "common/json_member_scan.h"
#include "common/owned.h"

// The texts of the counts when the reader holds them (a number read from
// outside prints as the text it was read from): token_in, token_out,
// token_cached in that order; a null text is printed from the value.
struct usage_texts {
  const char *text[3] = {};
  size_t len[3] = {};
};

struct chat_answer {
  sized_text text;  // the assistant's text, "" when it has none
  // A non-empty array of {"id","type":"function","function":{"name",
  // "arguments"}} (further members a provider sent with a call kept), or
  // null.
  json_ptr tool_calls;
  json_ptr function_call;  // the legacy single call, as the provider sent it
  json_ptr refusal;        // a string, or null
  json_ptr finish_reason;  // a string, or null
  // {"token_in":…, "token_out":…[, "token_cached":…]}, the provider's own
  // values, or null.
  json_ptr usage;
  // The counts' own texts, when the answer was read from its text.
  usage_texts count_texts;
  bool has_count_texts = false;
};

// Appends a JSON string's bytes to text; false when memory runs out.
[[nodiscard]] bool append_string_value(byte_buffer *text, json_object *value);

// Takes the text gathered as answer->text, "" when there is none; false
// when memory ran out.
[[nodiscard]] bool take_answer_text(byte_buffer *text, chat_answer *answer);

// {"id":…, "type":"function", "function":{"name":…, "arguments":…}}; id,
// name and arguments only when given (arguments may be JSON null, which is
// written "null"; a value other than a string is written out as its JSON
// text). Null when memory runs out.
json_object *new_tool_call(json_object *id, json_object *name,
                           bool has_arguments, json_object *arguments);

// Appends call (taken; null: it could not be made) to calls; false when
// memory runs out.
[[nodiscard]] bool append_tool_call(json_object *calls, json_object *call);

// Notes the text of count number index (see usage_texts) when span holds
// a number.
void keep_count_text(chat_answer *answer, size_t index, const json_span &span);
