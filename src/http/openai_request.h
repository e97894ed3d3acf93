// A chat-completions request on the door read into the request the daemon
// plans: the dialect reads the body as the chat form, and the door takes
// the row and model from its "row/model" (the same members a framed chat
// carries, with "provider" and "model" set). Pure.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/outcome.h"
#include "common/owned.h"
#include "dialects/client_error.h"
#include "providers/provider_entry.h"

struct openai_request {
  // The daemon's request: the chat form with "provider" and "model" (the
  // row's own name for it).
  json_ptr request;
  const provider_entry *row = nullptr;
  // The model as answers name it: "row/model" (the row's default model when
  // the body named none after the row).
  owned_text model_id;
  bool is_streamed = false;
  bool include_usage = false;
};

// Reads body into *out: ok; declined with *error filled (400: not JSON, no
// model, a model of no row, ...); or out_of_memory.
[[nodiscard]] outcome read_openai_request(std::string_view body,
                                          const provider_entry *default_row,
                                          openai_request *out,
                                          client_error *error);

// The rows a model may name ("velto/…, cerebras/…, …") into out (size
// bytes), for a refusal of a bare model when there is no default row.
void list_row_choices(char *out, size_t size);
