// How long a provider asks a client to wait before trying again, read from
// the answer's headers: "retry-after-ms" (milliseconds), "Retry-After"
// (seconds, or an HTTP date), or, failing both, Anthropic's
// "anthropic-ratelimit-<limit>-reset" times (RFC 3339). Pure: header names
// and values and the current time in, seconds out.
//
//   retry_hint hint;
//   for each header: note_retry_header(&hint, name, value, now);
//   double seconds;
//   if (retry_hint_seconds(hint, &seconds)) ...
#pragma once

#include <cstddef>

// Seconds past the epoch, with fractions (the clock and the dates read).
using epoch_seconds = double;

// The longest wait a header may ask for; a larger one is not read as a hint.
inline constexpr double RETRY_HINT_MAX_SECONDS = 1e9;

// Rate limits of one answer whose reset times are kept, by name.
inline constexpr size_t RETRY_HINT_MAX_LIMITS = 8;
inline constexpr size_t RETRY_LIMIT_NAME_MAX = 32;

// What the headers seen so far say. Starts empty; fed one header at a time,
// in any order.
struct retry_hint {
  double after_ms = -1;  // retry-after-ms, in seconds; < 0: none
  double after = -1;     // Retry-After, in seconds; < 0: none
  // Anthropic's limits, each with its reset (seconds from now, < 0: none)
  // and whether its remaining count is 0.
  struct limit {
    char name[RETRY_LIMIT_NAME_MAX] = {};
    double reset = -1;
    bool is_spent = false;
  };
  limit limits[RETRY_HINT_MAX_LIMITS];
  size_t limit_count = 0;
};

// Reads one header (name in any case, value as sent, both NUL-terminated)
// into hint. Headers that are no hint, or not well-formed, change nothing.
void note_retry_header(retry_hint *hint, const char *name, const char *value,
                       epoch_seconds now);

// The wait the headers ask for, in seconds (never negative; a time already
// past gives 0), rounded up to the millisecond. retry-after-ms comes first,
// then Retry-After; else the latest reset among the limits whose remaining
// count is 0, or, when none says so, the earliest reset. False when the
// headers gave no hint.
bool retry_hint_seconds(const retry_hint &hint, double *seconds);

// One header of an answer, borrowed.
struct header_field {
  const char *name;
  const char *value;
};

// The same over a whole set of headers at once.
bool retry_after_from_headers(const header_field *fields, size_t count,
                              epoch_seconds now, double *seconds);
