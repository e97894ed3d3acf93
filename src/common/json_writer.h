// Writing JSON text straight into a byte_buffer, byte for byte as json-c
// writes it in its plain form (JSON_C_TO_STRING_PLAIN): for a reply whose
// shape is fixed, the text is written once instead of built as json-c
// values and serialised. Values that come from elsewhere (a tool call, a
// provider's count) are still written by json-c.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstring>

#include "common/byte_buffer.h"

// text[0..len) (any bytes, NULs included) as a quoted JSON string, escaped
// as json-c escapes it: '"', '\\' and '/' with a backslash, \b \t \n \f \r
// by their letters, every other byte below 0x20 as \u00XX (lower-case hex),
// every other byte as it is. False when memory runs out.
[[nodiscard]] bool append_json_string(byte_buffer *out, const char *text,
                                      size_t len);

// The bytes append_json_string writes for text, quotes included.
size_t json_string_size(const char *text, size_t len);

// Writes those json_string_size(text, len) bytes at out and returns the
// byte after them: for a caller that sizes its own allocation.
char *put_json_string(char *out, const char *text, size_t len);

// Where the run of bytes from at that json-c writes as they are ends: at
// len, or at the next byte it escapes. A slash is escaped unless
// escapes_slash is false (JSON_C_TO_STRING_NOSLASHESCAPE).
size_t json_unescaped_run_end(const char *text, size_t at, size_t len,
                              bool escapes_slash = true);

// Writes the escape json-c writes for byte, one that ends such a run, at out
// (two or six bytes) and returns the byte after it.
char *put_json_escape(char *out, unsigned char byte);

// value in json-c's plain form (a null value is "null"). False when memory
// runs out.
[[nodiscard]] bool append_json_value(byte_buffer *out, json_object *value);

// Bytes of JSON syntax written as they are: punctuation and member names.
[[nodiscard]] inline bool append_json_raw(byte_buffer *out, const char *text)
{
  return out->append(text, strlen(text));
}
