// A client's request in the chat-completions form (the HTTP door's POST
// /v1/chat/completions and /v1/embeddings) read as the chat form: the form
// is the chat form itself, so the body is checked and kept, less the
// members a framed request uses to steer the daemon.
#pragma once

#include <cstddef>

#include "common/outcome.h"
#include "common/owned.h"
#include "dialects/client_error.h"

struct openai_client_request {
  json_ptr chat;  // the body, an object with a string "model"
  bool is_streamed = false;
  bool include_usage = false;  // stream_options.include_usage
};

// Reads body into *out: ok; declined with *error filled (400: not JSON, not
// an object, no string "model"); or out_of_memory. "provider", "token",
// "command", "list_models" and "info" are dropped: the door names the row,
// the credential is the daemon's business, and a body is always a chat.
[[nodiscard]] outcome openai_chat_read_client_request(
    const char *body, size_t len, openai_client_request *out,
    client_error *error);
