// Configuration of upstream HTTPS transfers: easy handles kept for reuse,
// their header lists and transport options.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>

#include "common/byte_buffer.h"
#include "common/owned.h"
#include "providers/provider_entry.h"
#include "request/request_plan.h"

// Hands an easy handle back to the pool, reset, for the next transfer.
struct pooled_easy_deleter {
  void operator()(CURL *easy) const;
};
using pooled_easy = std::unique_ptr<CURL, pooled_easy_deleter>;

// A handle from the pool, or a new one, with the options every transfer
// shares; null when none can be made.
pooled_easy take_easy_handle();

// Releases the pooled handles and the rows' header lists (at shutdown, when
// no transfer holds one).
void drain_easy_pool();

// Where a transfer's answer goes: the bytes, and whether they passed the cap.
// A streamed answer's bytes go to on_stream instead (see on_answer_data).
struct answer_sink {
  byte_buffer bytes;
  size_t limit = 0;
  bool too_large = false;
  // Set for a request that asked for a stream; the answer is read as one
  // only when it comes as a successful event stream.
  size_t (*on_stream)(void *owner, const char *bytes, size_t len) = nullptr;
  // Asked before bytes are kept whole (a stream's go to on_stream): false
  // makes the transfer wait (CURL_WRITEFUNC_PAUSE) until it is resumed.
  bool (*may_keep)(void *owner, size_t more) = nullptr;
  void *owner = nullptr;  // of both
  // The transfer is being taken away: every byte is refused.
  bool is_abandoned = false;
  // Every answer goes to on_stream as it comes, whatever its status and
  // type (a relayed answer, which the daemon does not read whole).
  bool streams_every_answer = false;
  CURL *easy = nullptr;
  enum class form : unsigned char {
    undecided,
    whole,
    stream,
    sniffing,  // a successful answer of another type: its first bytes,
               // kept in bytes, tell whether it is an event stream
  } reading = form::undecided;
};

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

// The options that are a transfer's own. Every one is set for every
// transfer, so nothing of one transfer reaches the next on a pooled handle.
struct transfer_options {
  const char *url;
  curl_slist *headers;
  answer_sink *sink;
  char *errbuf;
  void *private_data;
  // The transfer's own limit in milliseconds, counted by libcurl from its
  // start (a repeated attempt has what is left of its request's time); 0:
  // only the bridge's limits.
  long time_limit_ms;
  // On a new connection of its own, whatever connection is open to its
  // host.
  bool fresh_connection;
};

// Sets the options of a transfer of plan on easy, a handle from
// take_easy_handle (which come with what every transfer shares: protocols,
// limits, trust, the answer and socket callbacks): url, method and body,
// headers, whether to wait to share a connection, time limit, answer sink,
// error buffer and private pointer (the transfer's transfer_owner). Borrows
// everything: the caller keeps plan, headers, sink, errbuf and private_data
// alive until the handle is back in the pool.
void configure_transfer(CURL *easy, const request_plan &plan,
                        const transfer_options &options);

// A request relayed as it came (the HTTP door's pass-through), for
// configure_pass_through. Borrowed, like transfer_options.
struct pass_through_options {
  const char *url;
  const char *method;  // as the client sent it
  bool has_body;       // a body goes out (body_len bytes at body, maybe 0)
  const char *body;
  size_t body_len;
  curl_slist *headers;
  answer_sink *sink;
  char *errbuf;
  void *private_data;
  long time_limit_ms;
};

// Sets a relayed request's options on easy, a handle from take_easy_handle:
// its URL, method, body and headers, and where its answer goes.
void configure_pass_through(CURL *easy, const pass_through_options &options);

// CURLOPT_WRITEFUNCTION; user is the transfer's answer_sink. Returns the
// bytes taken, or 0 (which ends the transfer) when the answer passes its cap
// or memory runs out, or CURL_WRITEFUNC_PAUSE when may_keep says no. When the
// sink has on_stream and the answer is a 2xx text/event-stream, or a 2xx answer
// of another type whose first non-blank bytes are an event-stream field, every
// byte goes there and its result is returned (CURL_WRITEFUNC_PAUSE included);
// any other answer is kept whole.
size_t on_answer_data(char *data, size_t size, size_t count,
                      void *user) noexcept;

// Whether the answer is read as an event stream, as on_answer_data decides
// it; for an answer that ended before its first byte, decided now from its
// status and type (the handle must still be the transfer's), so that an
// empty event stream ends as a stream does.
bool answer_is_event_stream(answer_sink *sink);
