// The pool of libcurl easy handles: a handle comes with the options every
// transfer shares, set once when it is made, and goes back with those of
// its last transfer cleared.
#pragma once

#include <curl/curl.h>

#include <memory>

// Hands an easy handle back to the pool, reset, for the next transfer.
struct pooled_easy_deleter {
  void operator()(CURL *easy) const;
};
using pooled_easy = std::unique_ptr<CURL, pooled_easy_deleter>;

// A handle from the pool, or a new one, with the options every transfer
// shares; null when none can be made.
pooled_easy take_easy_handle();

// Releases the pooled handles (at shutdown, when no transfer holds one).
void drain_easy_pool();
