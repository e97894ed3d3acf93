// Whether a chat's answer may come from the answer cache and go into it:
// only when asked for, by the request, or by the daemon's setting for chats
// whose answer does not vary. Pure.
#pragma once

#include <cstdint>

// What the request itself said: a framed request's "cache", an HTTP
// request's headers.
enum class cache_ask : unsigned char { unsaid, on, off };

struct cache_use {
  bool is_used = false;
  // The oldest kept answer that may answer, in milliseconds; -1: any the
  // cache still keeps; 0: none, the answer is asked for anew (and kept).
  int64_t max_age_ms = -1;
};

// The request's own word wins; unsaid, a chat uses the cache when the
// daemon caches chats of temperature 0 (caches_fixed_chats) and it is one.
// A chat without a temperature has its provider's default, above 0 for
// every provider, so it is never among them.
inline cache_use choose_cache_use(cache_ask asked, int64_t max_age_ms,
                                  bool has_zero_temperature,
                                  bool caches_fixed_chats)
{
  const bool is_used =
      asked == cache_ask::on || (asked == cache_ask::unsaid &&
                                 caches_fixed_chats && has_zero_temperature);
  return {is_used, is_used ? max_age_ms : -1};
}
