// Which endpoint a request is for, from its method and target alone: the
// unified /v1 endpoints, and /<row>/... relayed to that row's host. The
// table grows by a row per endpoint. Pure.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/byte_buffer.h"
#include "providers/provider_entry.h"

enum class http_route : uint8_t {
  not_found,
  method_not_allowed,  // the path is known, the method is not its
  list_models,         // GET /v1/models
  model,               // GET /v1/models/{id}
  chat_completions,    // POST /v1/chat/completions
  embeddings,          // POST /v1/embeddings
  messages,            // POST /v1/messages
  count_tokens,        // POST /v1/messages/count_tokens
  pass_through,        // any method on /<row>/...
};

struct route_match {
  http_route route = http_route::not_found;
  // method_not_allowed: the value of the Allow field.
  const char *allow = nullptr;
  // pass_through: the row named by the path's first segment.
  const provider_entry *row = nullptr;
  // model: the id as sent (percent-encoded); pass_through: what follows the
  // row's name, path and query ("" or beginning with '/' or '?'). Borrowed
  // from the target.
  std::string_view rest;
};

// The endpoint for method (an enum http_method value) and target (origin
// form "/path?query", or absolute form "http://host/path").
route_match match_route(unsigned method, std::string_view target);

// Percent-decodes text into *out (emptied first). False for a malformed
// escape, an escaped NUL, or when memory runs out.
[[nodiscard]] bool percent_decode(std::string_view text, byte_buffer *out);
