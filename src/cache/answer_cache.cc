// The cache's entries hang in hash buckets by key and in one list by use;
// each is one allocation, its reply after it.
#include "cache/answer_cache.h"

#include <cstdlib>
#include <cstring>

struct cache_entry {
  cache_entry *next_in_bucket;
  cache_entry *newer;
  cache_entry *older;
  cache_key key;
  size_t counted;  // what it adds to the cache's bytes
  cached_answer answer;
};

namespace {

constexpr size_t FIRST_BUCKETS = 64;

// The digest is already uniform: its first bytes serve as the hash.
size_t hash_of(const cache_key &key)
{
  size_t hash = 0;
  memcpy(&hash, key.bytes, sizeof hash);
  return hash;
}

}  // namespace

answer_cache::~answer_cache()
{
  while (oldest_ != nullptr) forget(oldest_);
  free(buckets_);
}

void answer_cache::forget(cache_entry *entry)
{
  cache_entry **link = &buckets_[hash_of(entry->key) % bucket_count_];
  while (*link != entry) link = &(*link)->next_in_bucket;
  *link = entry->next_in_bucket;
  (entry->newer != nullptr ? entry->newer->older : newest_) = entry->older;
  (entry->older != nullptr ? entry->older->newer : oldest_) = entry->newer;
  bytes_ -= entry->counted;
  count_--;
  free(entry);
}

// Forgets the entries past their age from the old end of the list, then
// the least recently used until room more bytes fit.
void answer_cache::forget_oldest_until(size_t room, int64_t now_ms)
{
  while (oldest_ != nullptr && now_ms - oldest_->answer.stored_ms >= ttl_ms_)
    forget(oldest_);
  while (oldest_ != nullptr && bytes_ + room > max_bytes_) forget(oldest_);
}

void answer_cache::set_bounds(size_t max_bytes, int64_t ttl_ms, int64_t now_ms)
{
  max_bytes_ = max_bytes;
  ttl_ms_ = ttl_ms;
  forget_oldest_until(0, now_ms);
}

bool answer_cache::grow_buckets()
{
  const size_t count = bucket_count_ == 0 ? FIRST_BUCKETS : bucket_count_ * 2;
  auto **grown =
      static_cast<cache_entry **>(calloc(count, sizeof(cache_entry *)));
  if (grown == nullptr) return bucket_count_ != 0;  // the old ones serve
  for (size_t i = 0; i < bucket_count_; i++) {
    while (cache_entry *entry = buckets_[i]) {
      buckets_[i] = entry->next_in_bucket;
      cache_entry **slot = &grown[hash_of(entry->key) % count];
      entry->next_in_bucket = *slot;
      *slot = entry;
    }
  }
  free(buckets_);
  buckets_ = grown;
  bucket_count_ = count;
  return true;
}

const cached_answer *answer_cache::find(const cache_key &key, int64_t now_ms,
                                        int64_t max_age_ms)
{
  if (count_ == 0) return nullptr;
  cache_entry *entry = buckets_[hash_of(key) % bucket_count_];
  while (entry != nullptr && !(entry->key == key))
    entry = entry->next_in_bucket;
  if (entry == nullptr) return nullptr;
  const int64_t age = now_ms - entry->answer.stored_ms;
  if (age >= ttl_ms_) {
    forget(entry);
    return nullptr;
  }
  if (max_age_ms >= 0 && age >= max_age_ms) return nullptr;
  if (entry != newest_) {
    // To the front of the list of use.
    entry->newer->older = entry->older;
    (entry->older != nullptr ? entry->older->newer : oldest_) = entry->newer;
    entry->newer = nullptr;
    entry->older = newest_;
    newest_->newer = entry;
    newest_ = entry;
  }
  return &entry->answer;
}

bool answer_cache::store(const cache_key &key, const char *reply,
                         size_t reply_len, long status, int64_t now_ms)
{
  const size_t counted = sizeof(cache_entry) + reply_len + 1;
  if (reply_len > max_bytes_ || counted > max_bytes_) return false;
  if (count_ > 0) {
    cache_entry *old = buckets_[hash_of(key) % bucket_count_];
    while (old != nullptr && !(old->key == key)) old = old->next_in_bucket;
    if (old != nullptr) forget(old);
  }
  forget_oldest_until(counted, now_ms);
  if (count_ >= bucket_count_ && !grow_buckets()) return false;
  auto *entry = static_cast<cache_entry *>(malloc(counted));
  if (entry == nullptr) return false;
  auto *text = reinterpret_cast<char *>(entry + 1);
  memcpy(text, reply, reply_len);
  text[reply_len] = '\0';
  entry->key = key;
  entry->counted = counted;
  entry->answer = {text, reply_len, status, now_ms};
  cache_entry **slot = &buckets_[hash_of(key) % bucket_count_];
  entry->next_in_bucket = *slot;
  *slot = entry;
  entry->newer = nullptr;
  entry->older = newest_;
  (newest_ != nullptr ? newest_->newer : oldest_) = entry;
  newest_ = entry;
  bytes_ += counted;
  count_++;
  return true;
}
