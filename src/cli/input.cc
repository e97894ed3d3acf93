// Input for velto's requests, in malloc'd memory (the common byte buffer)
// so that a large standard input is a checked allocation.
#include "cli/input.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/byte_buffer.h"

// Bytes asked of each read(2).
static constexpr size_t READ_CHUNK = 64 * 1024;

input_status read_all_input(int fd, size_t cap, owned_frame *text)
{
  byte_buffer buffer;
  // Allocated at once, so that even empty input is a text.
  if (!buffer.append("", 0, cap + 1)) return input_status::no_memory;
  for (;;) {
    // One byte past the cap is enough to know it is too much.
    const size_t room_left = cap + 1 - buffer.size();
    if (room_left == 0) return input_status::too_large;
    const size_t want = room_left < READ_CHUNK ? room_left : READ_CHUNK;
    char *room = buffer.reserve(want, cap + 1);
    if (room == nullptr) return input_status::no_memory;
    const ssize_t got = read(fd, room, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return input_status::error;
    if (got == 0) break;
    buffer.commit(static_cast<size_t>(got));
  }
  if (buffer.size() > cap) return input_status::too_large;
  sized_text read_text = buffer.release();
  text->len = read_text.len;
  text->data.reset(read_text.text.release());
  return input_status::ok;
}

bool join_words(char *const *words, size_t count, owned_frame *text)
{
  size_t len = count > 0 ? count - 1 : 0;
  for (size_t i = 0; i < count; i++) len += strlen(words[i]);
  auto *joined = static_cast<char *>(malloc(len + 1));
  if (joined == nullptr) return false;
  size_t at = 0;
  for (size_t i = 0; i < count; i++) {
    if (i > 0) joined[at++] = ' ';
    const size_t word_len = strlen(words[i]);
    memcpy(joined + at, words[i], word_len);
    at += word_len;
  }
  joined[at] = '\0';
  text->data.reset(joined);
  text->len = len;
  return true;
}
