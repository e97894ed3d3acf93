// The daemon's reply to a chat read back into the answer form, for a door
// whose client takes answers in a dialect's own form: the reply's text,
// tool calls, refusal, finish reason and counts, and the row that answered
// when a fallback row did. Its errors are read_chat_outcome's. Pure.
#pragma once

#include <string_view>

#include "common/outcome.h"
#include "dialects/chat_answer.h"
#include "providers/provider_entry.h"

struct reply_answer {
  chat_answer answer;
  // The row and model the reply names when a fallback row answered (the
  // model borrowed from the tree below); null and empty otherwise.
  const provider_entry *fallback_row = nullptr;
  std::string_view fallback_model;
  json_ptr reply;  // the reply's tree, which the answer's values share
};

// Reads a successful chat reply ({"content":…[, "tool_calls", "refusal",
// "finish_reason", "usage":{"input_tokens","output_tokens"[,
// "cached_tokens"]}, "provider", "model"]}) into *out. declined: the reply
// is no chat reply; out_of_memory.
[[nodiscard]] outcome read_reply_answer(std::string_view reply,
                                        reply_answer *out);
