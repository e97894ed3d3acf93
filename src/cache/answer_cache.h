// The answer cache: a chat's reply kept under its key (cache_key.h), so the
// same chat asked again is answered without a provider call. Bounded in
// bytes (the least recently used reply goes first) and in age. Pure: times
// are given, nothing here reads a clock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cache/cache_key.h"

struct cache_entry;

// What a hit hands back, borrowed from the cache until it next changes.
struct cached_answer {
  const char *reply;  // the reply as a hit sends it
  size_t reply_len;
  long status;        // the provider's status when it answered
  int64_t stored_ms;  // when it was kept
};

class answer_cache {
 public:
  answer_cache() = default;
  ~answer_cache();
  answer_cache(const answer_cache &) = delete;
  answer_cache &operator=(const answer_cache &) = delete;

  // The bounds: at most max_bytes for the entries together (0: nothing is
  // kept), each at most ttl_ms old. Entries past new bounds go at once.
  void set_bounds(size_t max_bytes, int64_t ttl_ms, int64_t now_ms);

  // The reply kept under key, younger than max_age_ms (and the cache's own
  // age bound; max_age_ms < 0: that bound alone), or null. A hit becomes
  // the most recently used; an entry found too old for the cache is
  // forgotten.
  const cached_answer *find(const cache_key &key, int64_t now_ms,
                            int64_t max_age_ms = -1);

  // Keeps a copy of reply under key at now_ms, in place of what the key
  // held, making room by forgetting the least recently used. False, and
  // nothing kept, when it alone is larger than the bound or memory runs
  // out.
  bool store(const cache_key &key, const char *reply, size_t reply_len,
             long status, int64_t now_ms);

  size_t bytes() const { return bytes_; }
  size_t count() const { return count_; }

 private:
  void forget(cache_entry *entry);
  void forget_oldest_until(size_t room, int64_t now_ms);
  bool grow_buckets();

  cache_entry **buckets_ = nullptr;
  size_t bucket_count_ = 0;
  size_t count_ = 0;
  size_t bytes_ = 0;  // what the entries take, counted
  size_t max_bytes_ = 0;
  int64_t ttl_ms_ = 0;
  cache_entry *newest_ = nullptr;  // the list of use, newest first
  cache_entry *oldest_ = nullptr;
};
