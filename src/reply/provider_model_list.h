// Model lists read from a provider's answers: one page at a time, the names
// of every page merged into the one {"models":[...]} reply, and the spaced
// error object when an answer is a failure.
#pragma once

#include <json-c/json.h>

#include <cstddef>

#include "common/outcome.h"
#include "common/owned.h"
#include "providers/provider_entry.h"
#include "reply/provider_answer.h"

// What one answer gives.
struct model_list_page {
  // The names found, in order (an array, possibly empty); null on failure.
  json_ptr names;
  // The last model's id (a non-empty string) when the answer says more
  // follow it ("has_more" true); whether to ask for them is the row's
  // paging (see request/model_list_url.h).
  json_ptr more_after;
  // On failure (an error status, an answer that is not JSON) the whole
  // reply: { "error": "Provider error: HTTP <status>[: <message>]" }, with
  // "status" and "retry_after" as a chat reply has them (add_error_status).
  sized_text error_reply;
};

// Reads into *page the answer (answer_len bytes, not NUL-terminated; may be
// empty) the row's provider sent with status (0: unknown) and the wait in
// seconds its headers asked for: ok, or out_of_memory (nothing is set then).
[[nodiscard]] outcome read_model_list_page(const provider_entry *row,
                                           long status, const char *answer,
                                           size_t answer_len,
                                           model_list_page *page,
                                           double retry_after = NO_RETRY_HINT);

// Appends the names of page to all (both arrays of strings, page borrowed).
// False when memory runs out.
[[nodiscard]] bool append_model_names(json_object *all, json_object *page);

// {"models":names} in plain form (names borrowed), malloc'd with its length
// in *len; null when memory runs out.
[[nodiscard]] char *model_list_reply_text(json_object *names, size_t *len);

// The whole reply to a one-answer list: the names of read_model_list_page,
// or its error reply. Malloc'd with its length in *len; null when memory
// runs out.
[[nodiscard]] char *model_list_reply(const provider_entry *row, long status,
                                     const char *answer, size_t answer_len,
                                     size_t *len);
