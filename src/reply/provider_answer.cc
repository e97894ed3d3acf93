// Parsing provider answers and the texts of error answers. Pure: bytes and a
// status in, values and texts out.
#include "reply/provider_answer.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "common/heap_text.h"
#include "common/json_helpers.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/limits.h"
#include "common/utf8.h"

outcome parse_answer(const char *bytes, size_t len, json_ptr *answer)
{
  const outcome read = read_json(bytes, len, answer);
  return read == outcome::out_of_memory ? read : outcome::ok;
}

bool is_success_status(long status)
{
  return status == 0 || (status >= 200 && status <= 299);
}

// seconds as the text of a JSON number with at most three decimals and no
// trailing zeros ("20", "1.5"), into text (32 bytes); false when it does not
// fit.
static bool seconds_text(double seconds, char (&text)[32])
{
  int len = snprintf(text, sizeof text, "%.3f", seconds);
  if (len <= 0 || static_cast<size_t>(len) >= sizeof text) return false;
  while (text[len - 1] == '0') len--;
  if (text[len - 1] == '.') len--;
  text[len] = '\0';
  return true;
}

bool add_error_status(json_object *object, long status, double retry_after)
{
  if (is_success_status(status)) return true;
  if (!add_member(object, "status", json_object_new_int64(status)))
    return false;
  if (retry_after < 0) return true;
  char text[32];
  return seconds_text(retry_after, text) &&
         add_member(object, "retry_after",
                    json_object_new_double_s(retry_after, text));
}

bool append_error_status(byte_buffer *out, long status, double retry_after)
{
  if (is_success_status(status)) return true;
  char text[64];
  snprintf(text, sizeof text, ",\"status\":%ld", status);
  if (!append_json_raw(out, text)) return false;
  if (retry_after < 0) return true;
  char seconds[32];
  return seconds_text(retry_after, seconds) &&
         append_json_raw(out, ",\"retry_after\":") &&
         append_json_raw(out, seconds);
}

// A string member of object that has at least one byte, or null.
static json_object *text_member(json_object *object, const char *key)
{
  json_object *value = string_member(object, key);
  if (value == nullptr || json_object_get_string_len(value) == 0)
    return nullptr;
  return value;
}

static json_object *object_error_message(json_object *answer)
{
  if (!json_object_is_type(answer, json_type_object)) return nullptr;
  json_object *error = nullptr;
  json_object_object_get_ex(answer, "error", &error);
  if (json_object_is_type(error, json_type_object)) {
    if (json_object *message = text_member(error, "message")) return message;
  }
  if (json_object_is_type(error, json_type_string) &&
      json_object_get_string_len(error) > 0)
    return error;
  if (json_object *message = text_member(answer, "message")) return message;
  return text_member(answer, "detail");
}

json_object *error_message_of(json_object *answer)
{
  if (!json_object_is_type(answer, json_type_array))
    return object_error_message(answer);
  const size_t count = json_object_array_length(answer);
  for (size_t i = 0; i < count; i++) {
    json_object *message =
        object_error_message(json_object_array_get_idx(answer, i));
    if (message != nullptr) return message;
  }
  return nullptr;
}

static bool is_blank(unsigned char byte)
{
  return byte <= 0x20 || byte == 0x7f;
}

// '<' opens a tag only before a letter, '/', '!' or '?': "a < b" stays text.
static bool opens_tag(const char *bytes, size_t len, size_t i)
{
  if (bytes[i] != '<' || i + 1 >= len) return false;
  const auto next = static_cast<unsigned char>(bytes[i + 1]);
  return isalpha(next) != 0 || next == '/' || next == '!' || next == '?';
}

// Copies the character at bytes[*i] to out and leaves *i on its last byte;
// a byte that starts no well-formed UTF-8 character is written as U+FFFD.
// Returns the bytes written (at most 4).
static size_t keep_character(const char *bytes, size_t len, size_t *i,
                             char *out)
{
  const auto *at = reinterpret_cast<const unsigned char *>(bytes + *i);
  const size_t char_len = utf8_char_len(at, len - *i);
  if (char_len == 0) {
    memcpy(out, "\xef\xbf\xbd", 3);
    return 3;
  }
  memcpy(out, at, char_len);
  *i += char_len - 1;
  return char_len;
}

size_t plain_text_cut(const char *bytes, size_t len, char *out, size_t cap)
{
  if (cap > REPLY_TEXT_MAX) cap = REPLY_TEXT_MAX;
  // The bytes past cap (a space and one character at most) show whether the
  // cut would split a character.
  char kept[REPLY_TEXT_MAX + 4];
  size_t kept_len = 0;
  bool space_pending = false;
  for (size_t i = 0; i < len && kept_len <= cap; i++) {
    if (opens_tag(bytes, len, i)) {
      const void *close = memchr(bytes + i, '>', len - i);
      i = close != nullptr
              ? static_cast<size_t>(static_cast<const char *>(close) - bytes)
              : len;
      space_pending = true;
    } else if (is_blank(static_cast<unsigned char>(bytes[i]))) {
      space_pending = true;
    } else {
      if (space_pending && kept_len > 0) kept[kept_len++] = ' ';
      if (kept_len <= cap)
        kept_len += keep_character(bytes, len, &i, kept + kept_len);
      space_pending = false;
    }
  }
  size_t out_len = utf8_safe_cut(kept, kept_len, cap);
  // A cut may end on the space between two words.
  while (out_len > 0 && kept[out_len - 1] == ' ') out_len--;
  memcpy(out, kept, out_len);
  return out_len;
}

char *bounded_text(const char *prefix, const char *detail, size_t detail_len,
                   size_t *len)
{
  // The byte after the cut tells whether the cut splits a character, so the
  // buffer holds one byte more than the text kept (the prefixes are short).
  char text[REPLY_TEXT_MAX];
  const size_t prefix_len = strlen(prefix);
  const size_t room = sizeof text - prefix_len;
  const size_t copied = detail_len < room ? detail_len : room;
  memcpy(text, prefix, prefix_len);
  memcpy(text + prefix_len, detail, copied);
  *len = utf8_safe_cut(text, prefix_len + copied, REPLY_TEXT_MAX - 1);
  return copy_to_heap(text, *len);
}

char *http_error_text(const char *prefix, long status, json_object *answer,
                      const char *body, size_t body_len, size_t *len)
{
  char head[64];
  snprintf(head, sizeof head, "%sHTTP %ld", prefix, status);
  char detail[REPLY_TEXT_MAX];
  size_t detail_len = 0;
  json_object *message = error_message_of(answer);
  if (message != nullptr) {
    detail_len = static_cast<size_t>(json_object_get_string_len(message));
    if (detail_len > sizeof detail) detail_len = sizeof detail;
    memcpy(detail, json_object_get_string(message), detail_len);
  } else if (body != nullptr) {
    detail_len = plain_text_cut(body, body_len, detail, sizeof detail - 1);
  }
  if (detail_len == 0) return bounded_text(head, "", 0, len);
  const size_t head_len = strlen(head);
  memcpy(head + head_len, ": ", 3);
  return bounded_text(head, detail, detail_len, len);
}
