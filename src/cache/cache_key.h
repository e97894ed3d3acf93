// The answer cache's key: what makes two chats the same chat. Pure: texts
// and a uid in, a digest out.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstring>

#include "common/outcome.h"

inline constexpr size_t CACHE_KEY_BYTES = 32;  // a SHA-256 digest

struct cache_key {
  unsigned char bytes[CACHE_KEY_BYTES] = {};

  bool operator==(const cache_key &other) const
  {
    return memcmp(bytes, other.bytes, CACHE_KEY_BYTES) == 0;
  }
};

// One chat as the key sees it, all borrowed. The credential is no part of
// it: the same user's chat is the same chat whichever key pays for it.
struct cache_key_parts {
  const char *body;  // the provider request body, JSON text
  size_t body_len;
  const char *row;    // the row's name
  const char *model;  // the model the chat names
  uid_t uid;          // the user who asked
};

// The digest of the row, the model, the uid and the body in a canonical
// form, so that a body whose members come in another order, or with other
// white space, is the same chat: members sorted by name, numbers exactly as
// written (1.0 and 1 differ, as they may to a provider), strings by their
// decoded bytes. ok; declined when the body is no JSON text (never for a
// body the daemon wrote); out_of_memory.
[[nodiscard]] outcome make_cache_key(const cache_key_parts &parts,
                                     cache_key *key);
