// The answer cache's live part: the one cache of the daemon, bounded by its
// settings, and the chats' way in and out of it. A chat that uses the cache
// is looked up where the limits have let it through; its answer is kept
// where its reply is sent.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "cache/answer_cache.h"
#include "common/owned.h"
#include "request/request_plan.h"

// Sets the cache's bounds (VELTOD_CACHE_BYTES, VELTOD_CACHE_TTL).
void start_answer_cache();

// The key of the chat of plan that uid asked; false when none can be made
// (memory ran out): the chat then goes past the cache.
bool answer_cache_key(const request_plan &plan, uid_t uid, cache_key *key);

// The kept reply for key no older than max_age_ms (-1: any still kept), or
// null. Borrowed until the cache next changes.
const cached_answer *find_cached_answer(const cache_key &key,
                                        int64_t max_age_ms);

// Keeps a chat's reply for the hits to come: a copy, with secret (the
// daemon's key it was sent with, secret_len bytes; null: nothing to mask)
// masked, and "cached": true as its last member. A reply that does not fit
// is not kept.
void keep_answer(const cache_key &key, const sized_text &reply, long status,
                 const char *secret, size_t secret_len);

// The text a kept reply's "content" holds, for a stream's deltas and the
// audit record: *parsed owns it. False when memory runs out.
bool cached_content(const cached_answer &hit, json_ptr *parsed,
                    const char **text, size_t *len);
