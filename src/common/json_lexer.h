// The lexical rules of JSON text as the daemon takes it (RFC 8259 and
// nothing more), kept once for the two readers of outside text: the strict
// reader that builds values (json_reader.cc) and the scan that only finds
// members (json_member_scan.cc). Each rule steps over its token from at
// (end: the text's end) and returns where the token stops, or null when
// the text there is not that token. Inline, since both walk every byte of
// an answer through them.
#pragma once

#include <cstddef>
#include <cstring>

#include "common/json_scan.h"
#include "common/utf8.h"

// The four bytes JSON counts as white space, and no other.
inline const char *json_space_end(const char *at, const char *end)
{
  while (at < end && (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r'))
    at++;
  return at;
}

// A literal: true, false or null.
inline const char *json_word_end(const char *at, const char *end,
                                 const char *word)
{
  const size_t len = strlen(word);
  if (static_cast<size_t>(end - at) < len || memcmp(at, word, len) != 0)
    return nullptr;
  return at + len;
}

inline bool json_is_digit(const char *at, const char *end)
{
  return at < end && *at >= '0' && *at <= '9';
}

inline const char *json_digits_end(const char *at, const char *end)
{
  if (!json_is_digit(at, end)) return nullptr;
  while (json_is_digit(at, end)) at++;
  return at;
}

// A number by RFC 8259's grammar: no leading zeros, no "1." or ".5", no
// sign but a leading minus. *is_integer tells whether it has neither a
// fraction nor an exponent.
inline const char *json_number_end(const char *at, const char *end,
                                   bool *is_integer)
{
  *is_integer = true;
  if (at < end && *at == '-') at++;
  if (at < end && *at == '0')
    at++;
  else if ((at = json_digits_end(at, end)) == nullptr)
    return nullptr;
  if (at < end && *at == '.') {
    *is_integer = false;
    if ((at = json_digits_end(at + 1, end)) == nullptr) return nullptr;
  }
  if (at < end && (*at == 'e' || *at == 'E')) {
    *is_integer = false;
    at++;
    if (at < end && (*at == '+' || *at == '-')) at++;
    if ((at = json_digits_end(at, end)) == nullptr) return nullptr;
  }
  return at;
}

inline int json_hex_value(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the four hex digits at at (after a "\u"); -1 when they are
// not there.
inline long json_hex4(const char *at, const char *end)
{
  if (end - at < 4) return -1;
  long code = 0;
  for (int i = 0; i < 4; i++) {
    const int digit = json_hex_value(at[i]);
    if (digit < 0) return -1;
    code = code * 16 + digit;
  }
  return code;
}

// The byte a one-letter escape stands for; 0 when the letter names none
// ("u", which four hex digits follow, included).
inline char json_escaped_byte(char letter)
{
  switch (letter) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

// An escape whose backslash is at at: one of the letters above, or "u" and
// four hex digits. Only checked, not decoded.
inline const char *json_escape_end(const char *at, const char *end)
{
  if (end - at < 2) return nullptr;
  if (at[1] == 'u') return json_hex4(at + 2, end) >= 0 ? at + 6 : nullptr;
  return json_escaped_byte(at[1]) != 0 ? at + 2 : nullptr;
}

// Steps over the plain bytes of a string (no quote, no backslash, no control
// character, well-formed UTF-8) and returns where they stop. Runs of ASCII
// go a block of sixteen bytes at a time, and straight to the first byte of
// a block that is not plain ASCII; from there sixteen bytes are taken byte
// by byte, so text of other scripts costs one block test per sixteen bytes.
inline const char *json_plain_run_end(const char *at, const char *end)
{
  while (at < end) {
    if (static_cast<size_t>(end - at) >= JSON_SCAN_BLOCK) {
      // To the first byte that is not plain ASCII, which ends a short
      // string or begins a character of another script.
      const size_t run = json_scan_plain_ascii_run(at);
      at += run;
      if (run == JSON_SCAN_BLOCK) continue;
    }
    const char *block_end = static_cast<size_t>(end - at) > JSON_SCAN_BLOCK
                                ? at + JSON_SCAN_BLOCK
                                : end;
    while (at < block_end) {
      const auto byte = static_cast<unsigned char>(*at);
      if (byte == '"' || byte == '\\' || byte < 0x20) return at;
      if (byte < 0x80) {
        at++;
        continue;
      }
      const size_t len =
          utf8_char_len(reinterpret_cast<const unsigned char *>(at),
                        static_cast<size_t>(end - at));
      if (len == 0) return at;
      at += len;
    }
  }
  return at;
}

// A string whose opening quote was taken, up to and past its closing quote,
// only checked. *escaped tells whether it held an escape.
inline const char *json_string_end(const char *at, const char *end,
                                   bool *escaped)
{
  *escaped = false;
  for (;;) {
    at = json_plain_run_end(at, end);
    if (at >= end) return nullptr;
    if (*at == '"') return at + 1;
    if (*at != '\\') return nullptr;  // a control byte or invalid UTF-8
    *escaped = true;
    if ((at = json_escape_end(at, end)) == nullptr) return nullptr;
  }
}
