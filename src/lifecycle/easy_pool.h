// The pool of libcurl easy handles: a handle comes with the options every
// transfer shares, set once when it is made, and goes back with a note of
// what its last transfer gave it, so that the next one sets only what
// differs.
#pragma once

#include <curl/curl.h>

#include <memory>

struct answer_sink;

// What a handle was last given of the options that are a transfer's own
// (see lifecycle/transfer_setup.h). Nothing is known of a new handle.
struct transfer_state {
  bool is_known = false;
  bool is_relayed = false;  // configured last by configure_pass_through
  bool is_post = false;
  CURLU *parsed_url = nullptr;
  curl_slist *headers = nullptr;
  const char *proxy = nullptr;
  long pipe_wait = 0;
  long time_limit_ms = 0;
  long fresh_connection = 0;
  answer_sink *sink = nullptr;
  char *errbuf = nullptr;
  void *private_data = nullptr;
};

// Hands an easy handle back to the pool for the next transfer, with what it
// was last given. A handle in the pool may still name what its last
// transfer borrowed; libcurl reads none of it before the next transfer's
// options are set.
struct pooled_easy_deleter {
  transfer_state state;
  void operator()(CURL *easy) const;
};
using pooled_easy = std::unique_ptr<CURL, pooled_easy_deleter>;

// A handle from the pool, or a new one, with the options every transfer
// shares; null when none can be made.
pooled_easy take_easy_handle();

// Releases the pooled handles (at shutdown, when no transfer holds one).
void drain_easy_pool();
