// The header lists of provider transfers: a row's credential line and its
// fixed lines, and the list each row keeps for its latest credential, so
// that a run of requests with one key builds it once.
#pragma once

#include <curl/curl.h>

#include <memory>

#include "common/owned.h"
#include "providers/provider_entry.h"
#include "request/request_plan.h"

// Credential header line for row and token (none when token is null or
// empty, or the row is sent no credential), then the row's fixed_header
// line if it has one and its extra_headers. The caller owns the list; null
// when there is no line, no row, or memory runs out.
curl_slist *build_auth_headers(const provider_entry *row, const char *token);

// The header list of a transfer for plan: the encodings the answer may come
// in, the credential lines, the row's fixed lines, the content type. Null
// when memory runs out (never a list without the credential the client
// gave).
slist_ptr build_header_list(const request_plan &plan);

// A header list shared by the transfers of one row that carry the same
// credential: each row keeps the list of its latest credential, so that a
// run of requests with one key builds it once. A list the row no longer
// keeps goes with its last holder.
struct shared_headers;
struct shared_headers_release {
  void operator()(shared_headers *headers) const;
};
using shared_headers_ptr =
    std::unique_ptr<shared_headers, shared_headers_release>;

// The row's list for plan's credential, built when the row keeps none for
// it. Null when memory runs out.
shared_headers_ptr take_header_list(const request_plan &plan);

// The lines of headers, for CURLOPT_HTTPHEADER.
curl_slist *header_lines(const shared_headers *headers);

// Every row stops keeping its list (at shutdown, when no transfer holds
// one).
void drop_header_lists();
