// The reply to a translated chat, built from the provider's answer in one
// parse: the client's payload, the audit record's "response" and usage.
#pragma once

#include <json-c/json.h>

#include <cstddef>

#include "common/owned.h"
#include "request/provider_entry.h"

struct chat_reply {
  // {"content":…} in plain form, followed, when the answer has them, by
  // "tool_calls", "refusal" and "finish_reason" in that order.
  owned_text payload;
  size_t payload_len = 0;
  // The reply's text ("content"), for the audit record.
  owned_text response;
  size_t response_len = 0;
  // {"token_in":…, "token_out":…[, "token_cached":…]}, or null.
  json_ptr usage;
  // Set when memory ran out: payload and response are then null.
  bool out_of_memory = false;
};

// The reply to the answer the row's provider sent with status (0: unknown),
// its answer_len bytes at answer (not NUL-terminated; may be empty).
[[nodiscard]] chat_reply build_chat_reply(const provider_entry *row,
                                          long status, const char *answer,
                                          size_t answer_len);

// The same from an answer already parsed (borrowed; null: the bytes are not
// JSON). body is the answer's bytes, for a reply that shows them; null when
// the answer was made here (then its JSON text stands in for them).
[[nodiscard]] chat_reply build_chat_reply_from(const provider_entry *row,
                                               long status, json_object *answer,
                                               const char *body,
                                               size_t body_len);

// finish_reason in the words of the chat-completions form, for the stop
// reason of Anthropic's messages form: "end_turn" and "stop_sequence" ->
// "stop", "max_tokens" -> "length", "tool_use" -> "tool_calls", "refusal" ->
// "content_filter", "model_context_window_exceeded" -> "length"; any other
// reason as it stands.
const char *chat_finish_reason(const char *stop_reason);
