// Answers in OpenAI's form, written from the daemon's own reply to a chat
// ({"content": …, "tool_calls", "refusal", "finish_reason", "usage", or an
// error form with "status" and "retry_after"): the chat.completion object,
// the chat.completion.chunk events of a stream, error objects and model
// lists. Pure: texts in, texts out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/byte_buffer.h"
#include "common/outcome.h"
#include "dialects/client_error.h"

// What every object of one answer repeats.
struct openai_answer_names {
  std::string_view id;     // "chatcmpl-…"
  int64_t created = 0;     // Unix seconds
  std::string_view model;  // "row/model", as the client named it
  // The row counts cached input apart from its input tokens: OpenAI's
  // prompt_tokens is then their sum.
  bool counts_cached_apart = false;
};

// The daemon's reply to a chat, read once for the door.
struct chat_outcome {
  int status = 200;  // the HTTP status to answer with
  // A wait the provider asked for, in seconds; < 0: none.
  double retry_after = -1;
  bool is_error = false;  // status is not a success: error fills the rest
  client_error error;
};

// Reads the daemon's reply: is it an answer, or which error it is (a
// provider's error keeps its status and words; a failed transfer is 502,
// or 504 when it timed out). out_of_memory, or ok.
[[nodiscard]] outcome read_chat_outcome(std::string_view reply,
                                        chat_outcome *outcome_out);

// {"error":{"message","type","param","code"}}. False when memory runs out.
[[nodiscard]] bool append_openai_error(byte_buffer *out,
                                       const client_error &error);

// The chat.completion object for a successful reply. The model becomes the
// answering row's ("row/model") when a fallback row answered. ok, declined
// (the reply is no chat reply), or out_of_memory.
[[nodiscard]] outcome append_openai_completion(
    byte_buffer *out, std::string_view reply, const openai_answer_names &names);

// One "data: …\n\n" event of a stream carrying text (and, for the first,
// the assistant's role). False when memory runs out.
[[nodiscard]] bool append_openai_text_event(byte_buffer *out,
                                            const openai_answer_names &names,
                                            std::string_view text,
                                            bool with_role);

// The events that end a stream, from its final reply: a successful one
// gives the text when none was sent (with_text), the tool calls, the chunk
// with the finish reason, the usage chunk (with_usage), then
// "data: [DONE]"; an error gives one error event and no [DONE], so that a
// client knows the answer is cut. ok, or out_of_memory.
struct stream_end_options {
  bool with_role = false;   // no event was sent yet
  bool with_text = false;   // no text was sent yet
  bool with_usage = false;  // stream_options.include_usage
};
[[nodiscard]] outcome append_openai_stream_end(
    byte_buffer *out, std::string_view reply, const openai_answer_names &names,
    const stream_end_options &options);

// One model of a list: {"id":"row/model","object":"model","created":0,
// "owned_by":"row"}. False when memory runs out.
[[nodiscard]] bool append_openai_model(byte_buffer *out, std::string_view row,
                                       std::string_view model);

// The list around models already written one after another, comma-joined:
// {"object":"list","data":[…]}. False when memory runs out.
[[nodiscard]] bool append_openai_model_list(byte_buffer *out,
                                            std::string_view models);
