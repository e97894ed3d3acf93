// Tests of sixteen bytes of string text at once: the bulk of a chat is long
// runs of plain text, which the reader and the string writer step over a
// block at a time instead of a byte at a time. The compiler's vector
// extension makes each test a handful of instructions (SSE2 on x86-64).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

inline constexpr size_t JSON_SCAN_BLOCK = 16;

typedef unsigned char json_scan_bytes
    __attribute__((vector_size(JSON_SCAN_BLOCK)));
typedef signed char json_scan_marks
    __attribute__((vector_size(JSON_SCAN_BLOCK)));

inline json_scan_bytes json_scan_load(const char *at)
{
  json_scan_bytes bytes;
  memcpy(&bytes, at, sizeof bytes);
  return bytes;
}

inline bool json_scan_none_marked(json_scan_marks marks)
{
  uint64_t halves[2];
  memcpy(halves, &marks, sizeof halves);
  return (halves[0] | halves[1]) == 0;
}

// How many bytes lead the block before its first marked one (16: none is
// marked), so that a short string's end is found without a byte loop.
inline size_t json_scan_first_marked(json_scan_marks marks)
{
#if defined(__SSE2__)
  __m128i lanes;
  memcpy(&lanes, &marks, sizeof lanes);
  const auto bits = static_cast<unsigned>(_mm_movemask_epi8(lanes));
  return bits == 0 ? JSON_SCAN_BLOCK : static_cast<size_t>(__builtin_ctz(bits));
#else
  for (size_t i = 0; i < JSON_SCAN_BLOCK; i++)
    if (marks[i] != 0) return i;
  return JSON_SCAN_BLOCK;
#endif
}

// True when the sixteen bytes at at are ASCII that a JSON string holds as
// it is: no quote, no backslash, no control character, no byte of 0x80 or
// more (those the reader checks as UTF-8).
inline json_scan_marks json_scan_not_plain_ascii(const char *at)
{
  const json_scan_bytes bytes = json_scan_load(at);
  // Below 0x20 or from 0x80 up, in one unsigned comparison.
  const json_scan_bytes shifted = bytes - static_cast<unsigned char>(0x20);
  return (shifted >= 0x60) | (bytes == '"') | (bytes == '\\');
}

inline bool json_scan_is_plain_ascii(const char *at)
{
  return json_scan_none_marked(json_scan_not_plain_ascii(at));
}

// How many of the sixteen bytes at at are plain ASCII string text before
// the first that is not (16: all are).
inline size_t json_scan_plain_ascii_run(const char *at)
{
  return json_scan_first_marked(json_scan_not_plain_ascii(at));
}

// True when none of the sixteen bytes at at is written as an escape in a
// JSON string: no quote, backslash or control character, and no slash when
// slashes are escaped. Bytes of 0x80 or more are written as they are.
inline json_scan_marks json_scan_escaped(const char *at, bool escapes_slash)
{
  const json_scan_bytes bytes = json_scan_load(at);
  json_scan_marks marks = (bytes < 0x20) | (bytes == '"') | (bytes == '\\');
  if (escapes_slash) marks |= bytes == '/';
  return marks;
}

inline bool json_scan_is_unescaped(const char *at, bool escapes_slash)
{
  return json_scan_none_marked(json_scan_escaped(at, escapes_slash));
}

// How many of the sixteen bytes at at need no escape before the first that
// does (16: none does).
inline size_t json_scan_unescaped_run(const char *at, bool escapes_slash)
{
  return json_scan_first_marked(json_scan_escaped(at, escapes_slash));
}
