// Whether a failed call to a provider is worth making again, and how long to
// wait first. Pure: the failure, the counts and the waits in, a decision out;
// the clock, the random bits and the deadline in the loop are the caller's.
#pragma once

#include <curl/curl.h>

#include <cstdint>

// True for a failure that may well pass on another try: a transport failure
// before any answer came (status 0: no connection, a timeout, a connection
// reset or closed before the status line), or HTTP 408, 409, 429, 500, 502,
// 503, 504 or 529. Any other answer, 4xx above all, is the provider's word.
bool is_retryable(CURLcode result, long status);

// True for an HTTP/2 stream that ended before any answer byte came: refused
// with the rest of its connection (a GOAWAY that did not take it, which
// libcurl reports as a framing error or, when the server closes the
// connection right after, as a partial answer; the connection's framing
// failing) or reset by the server. A server that sends GOAWAY once a
// connection has carried its share of streams or resets, or as it shuts
// down, does so to requests it has not served, so such a request is worth
// sending once more, on another connection, at once. (Over HTTP/1.1 a
// partial answer always has its status.)
bool is_refused_stream(CURLcode result, long status);

// The first backoff's ceiling; each retry doubles it.
inline constexpr int64_t BACKOFF_BASE_MS = 500;

// Exponential backoff with full jitter before retry number retry (1 for the
// first): uniform in [0, min(BACKOFF_BASE_MS * 2^(retry-1), ceiling_ms)],
// drawn from random.
int64_t backoff_ms(int retry, uint32_t random, int64_t ceiling_ms);

// The least wait after a provider asked for none or next to none: the
// clients it turned away all at once do not all come back at once. A shorter
// wait asked for becomes one drawn from [floor, 2 * floor].
inline constexpr int64_t RETRY_HINT_FLOOR_MS = 250;

// What the caller knows when an attempt has failed in a retryable way.
struct retry_inputs {
  int retries_done;     // retries made so far for this provider
  int retries_allowed;  // retries this request may make
  int64_t hint_ms;      // the wait the provider asked for; < 0: none
  int64_t backoff_ms;   // the wait of our own when it asked for none
  int64_t max_wait_ms;  // a longer wait ends the retries
  int64_t ms_left;      // until the request's own deadline; < 0: none
  uint32_t random = 0;  // random bits for the jitter above the floor
};

// Milliseconds to wait before the next attempt, or -1 when the attempts end
// here: none left, a wait past max_wait_ms, or a next attempt that would not
// start before the request's deadline.
int64_t retry_wait_ms(const retry_inputs &in);
