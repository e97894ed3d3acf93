// The options of one provider transfer on a pooled handle: its URL (a
// built-in row's chat endpoint parsed once), method and body, headers,
// limits, and where its answer goes.
#pragma once

#include <curl/curl.h>

#include <cstddef>

#include "lifecycle/answer_sink.h"
#include "lifecycle/easy_pool.h"
#include "request/request_plan.h"

// The options that are a transfer's own. Every one is the transfer's on the
// handle once it is configured: those that differ from what the handle was
// last given are set, so nothing of one transfer reaches the next on a
// pooled handle.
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
void configure_transfer(pooled_easy &handle, const request_plan &plan,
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
void configure_pass_through(pooled_easy &handle,
                            const pass_through_options &options);

// Releases what transfer set-up keeps for the daemon's life: the pooled
// handles, the rows' header lists and the parsed URLs (at shutdown, when no
// transfer holds one).
void release_transfer_setup();
