// A messages request on the door (POST /v1/messages) read into the request
// the daemon plans: the row its "row/model" names, a bare model for the
// default row or, without one, for the row that speaks the messages form
// itself. For such a row the body goes as it came; for any other the
// messages dialect reads it as the chat form, to which the door adds the
// row and its model, as a framed chat carries them. Pure.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/outcome.h"
#include "common/owned.h"
#include "common/request_error.h"
#include "dialects/dialect.h"
#include "http/request_reader.h"
#include "providers/provider_entry.h"

struct messages_request {
  // The dialect whose form the client writes and reads: the messages
  // form's.
  const dialect *form = nullptr;
  const provider_entry *row = nullptr;
  // The model as answers name it: "row/model" (the row's default model
  // when the body named none after the row).
  owned_text model_id;
  // The row speaks the messages form: the body is relayed as it came, with
  // "model" the row's own name for it (body).
  bool is_relayed = false;
  sized_text body;
  // Otherwise the daemon's request: the chat form with "provider" and
  // "model".
  json_ptr request;
  bool is_streamed = false;
};

// Reads body into *out: ok; declined with *error saying why (the body is no
// messages request, its model names no row, or a member has no
// equivalent for the row); or out_of_memory. Without translates, only the
// row, model and relayed body are read (a request that only a row of the
// messages form answers).
[[nodiscard]] outcome read_messages_request(std::string_view body,
                                            const provider_entry *default_row,
                                            bool translates,
                                            messages_request *out,
                                            request_error *error);

// The form a model list is written in: the messages form's for a request
// that carries anthropic-version or x-api-key, as that form's clients
// send, else null (OpenAI's).
const dialect *messages_list_form(const http_request &request);
