// Heap copies of texts that a client_conn takes over and close_client frees.
#pragma once

#include <cstdlib>
#include <cstring>

// A malloc'd copy of len bytes followed by a NUL, or null when memory runs
// out. The bytes may hold NULs of their own (a relayed body).
inline char *copy_to_heap(const char *bytes, size_t len)
{
  auto *copy = static_cast<char *>(malloc(len + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, bytes, len);
  copy[len] = '\0';
  return copy;
}

inline char *copy_to_heap(const char *text)
{
  return copy_to_heap(text, strlen(text));
}
