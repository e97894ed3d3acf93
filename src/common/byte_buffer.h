// A growable byte run with a hard cap, for bytes that arrive in pieces: a
// request frame from a client, an answer from a provider.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/owned.h"

class byte_buffer {
 public:
  // Appends len bytes, growing geometrically but never past limit bytes in
  // all. False when the result would pass limit or memory runs out; the
  // buffer is unchanged then. A NUL always follows the bytes held, so a
  // buffer of text can be read as a string.
  [[nodiscard]] bool append(const void *bytes, size_t len, size_t limit);
  // The same without a cap of its own (the owner bounds the bytes).
  [[nodiscard]] bool append(const void *bytes, size_t len)
  {
    return append(bytes, len, SIZE_MAX - 1);
  }

  // Makes room for at least len more bytes (within limit) and returns where
  // they go; commit(n) then counts the n bytes written there. Null when the
  // room cannot be made.
  [[nodiscard]] char *reserve(size_t len, size_t limit);
  void commit(size_t len);

  const char *data() const { return data_.get(); }
  // The bytes, for an edit in place that never lengthens them.
  char *data() { return data_.get(); }
  // The bytes as a NUL-terminated text ("" while nothing was appended).
  const char *text() const { return data_ != nullptr ? data_.get() : ""; }
  size_t size() const { return len_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return len_ == 0; }

  // Keeps the first len bytes (len <= size()), still NUL-terminated.
  void truncate(size_t len);
  // Hands the bytes over (with their terminating NUL) and empties the buffer.
  sized_text release();
  // Empties the buffer and gives its memory back.
  void clear();
  // Empties the buffer for more of the same: a small allocation is kept, so
  // a stream of short lines costs no allocation each, while one big event
  // does not hold its memory for the rest of the stream.
  void reuse();

 private:
  owned_text data_;
  size_t len_ = 0;
  size_t cap_ = 0;
};
