// The prompt and the raw request: standard input read whole, or the prompt
// words joined, into memory of their own.
#pragma once

#include <cstddef>

#include "wire/frames.h"

enum class input_status {
  ok,
  too_large,  // more than the cap
  no_memory,
  error,  // read error, errno set
};

// Reads fd to its end into *text (NUL-terminated), refusing more than cap
// bytes.
input_status read_all_input(int fd, size_t cap, owned_frame *text);

// The words joined by single spaces (NUL-terminated); false when memory runs
// out. Borrows words.
[[nodiscard]] bool join_words(char *const *words, size_t count,
                              owned_frame *text);
