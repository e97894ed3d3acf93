// Growable byte runs with a hard cap.
#include "common/byte_buffer.h"

#include <cstring>

// The first allocation: small requests and answers need no second one.
static constexpr size_t INITIAL_CAPACITY = 4096;
// Capacity kept by reuse(): enough for ordinary lines and events.
static constexpr size_t KEPT_CAPACITY = 64 * 1024;

char *byte_buffer::reserve(size_t len, size_t limit)
{
  if (len > limit || len_ > limit - len) return nullptr;
  // Room for the bytes and the NUL that follows them.
  const size_t needed = len_ + len + 1;
  if (needed <= cap_) return data_.get() + len_;

  size_t cap = cap_ == 0 ? INITIAL_CAPACITY : cap_;
  while (cap < needed) cap = cap > SIZE_MAX / 2 ? needed : cap * 2;
  // Never more than the cap allows, so a large announced size costs memory
  // only as its bytes arrive.
  if (cap > limit + 1) cap = limit + 1;
  void *grown = realloc(data_.get(), cap);
  if (grown == nullptr) return nullptr;
  static_cast<void>(data_.release());
  data_.reset(static_cast<char *>(grown));
  cap_ = cap;
  return data_.get() + len_;
}

void byte_buffer::commit(size_t len)
{
  len_ += len;
  data_.get()[len_] = '\0';
}

bool byte_buffer::append(const void *bytes, size_t len, size_t limit)
{
  char *room = reserve(len, limit);
  if (room == nullptr) return false;
  if (len > 0) memcpy(room, bytes, len);
  commit(len);
  return true;
}

sized_text byte_buffer::release()
{
  sized_text out{std::move(data_), len_};
  len_ = 0;
  cap_ = 0;
  return out;
}

void byte_buffer::truncate(size_t len)
{
  if (len >= len_) return;
  len_ = len;
  data_.get()[len] = '\0';
}

void byte_buffer::clear()
{
  data_.reset();
  len_ = 0;
  cap_ = 0;
}

void byte_buffer::reuse()
{
  if (cap_ > KEPT_CAPACITY) {
    clear();
    return;
  }
  len_ = 0;
  if (data_ != nullptr) data_.get()[0] = '\0';
}
