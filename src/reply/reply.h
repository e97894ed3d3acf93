// Turning a finished transfer into the client's one reply. Pure: the
// transfer's outcome in, the reply's texts out.
#pragma once

#include <curl/curl.h>

#include <cstddef>

#include "common/outcome.h"
#include "common/owned.h"
#include "providers/provider_entry.h"
#include "reply/answering_row.h"
#include "reply/client_reply.h"
#include "reply/provider_answer.h"
#include "request/request_plan.h"

// What a transfer brought back, as the reply builder needs it. Borrowed.
struct finished_transfer {
  request_class kind;
  const provider_entry *row;
  const char *failure;  // non-null: the transfer failed, with this text
  long status;          // the provider's HTTP status (0 when none)
  const char *body;     // the answer's bytes, NUL-terminated after body_len
  size_t body_len;
  bool has_body;  // false: not one byte arrived
  // The body itself, when the caller hands it over: a relayed answer then
  // becomes the reply without a copy. Null: body is copied.
  sized_text *owned_body = nullptr;
  // The wait in seconds the answer's headers asked for (after a failed
  // transfer: the daemon's own, such as an open circuit's), or
  // NO_RETRY_HINT.
  double retry_after = NO_RETRY_HINT;
  // The row that answered in place of the one the request named: the reply
  // names it (answering_row.h). Null: the row asked answered.
  const answering_row *answered_by = nullptr;
};

// Fills reply for a failed transfer, a relayed answer or a chat answer: ok,
// or out_of_memory when no reply could be made. A successful model-list
// transfer is read page by page instead (see provider_model_list.h).
[[nodiscard]] outcome reply_to_transfer(const finished_transfer &done,
                                        client_reply *reply);

// The words for a transfer's result: null when it succeeded; else the
// answer cap's ("answer larger than <cap> bytes", written into scratch),
// libcurl's error buffer, or failing those the code's own text. Never empty.
const char *describe_failure(CURLcode result, const char *errbuf,
                             bool answer_too_large, size_t cap, char *scratch,
                             size_t scratch_size);

// "Provider error: " + failure, cut to fit the reply text limit without
// splitting a UTF-8 character; none when memory runs out.
sized_text transport_error_text(const char *failure);
