// Well-formed UTF-8 by the letter of RFC 3629.
#include "common/utf8.h"

#include <cstdlib>
#include <cstring>

#include "common/owned.h"

size_t utf8_char_len(const unsigned char *text, size_t len)
{
  const unsigned char lead = text[0];
  if (lead < 0x80) return 1;
  size_t need = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    need = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    need = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    need = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (len < need || text[1] < low || text[1] > high) return 0;
  for (size_t i = 2; i < need; i++)
    if (text[i] < 0x80 || text[i] > 0xbf) return 0;
  return need;
}

// How many bytes at the start of text are well-formed UTF-8. ASCII runs,
// the bulk of any text, take the short path.
static size_t utf8_prefix_len(const unsigned char *text, size_t len)
{
  size_t valid = 0;
  while (valid < len) {
    if (text[valid] < 0x80) {
      valid++;
      continue;
    }
    const size_t step = utf8_char_len(text + valid, len - valid);
    if (step == 0) break;
    valid += step;
  }
  return valid;
}

bool is_utf8(const char *text, size_t len)
{
  return utf8_prefix_len(reinterpret_cast<const unsigned char *>(text), len) ==
         len;
}

sized_text utf8_repaired(const char *text, size_t len)
{
  static constexpr char REPLACEMENT[] = "\xef\xbf\xbd";
  const auto *bytes = reinterpret_cast<const unsigned char *>(text);
  const size_t valid = utf8_prefix_len(bytes, len);
  sized_text repaired;
  // At most three bytes for each one replaced, and the terminator.
  repaired.text.reset(static_cast<char *>(
      malloc(valid == len ? len + 1 : valid + (len - valid) * 3 + 1)));
  if (repaired.text == nullptr) return repaired;
  char *out = repaired.text.get();
  memcpy(out, text, valid);
  size_t out_len = valid;
  for (size_t at = valid; at < len;) {
    const size_t step = utf8_char_len(bytes + at, len - at);
    if (step == 0) {
      memcpy(out + out_len, REPLACEMENT, 3);
      out_len += 3;
      at++;
    } else {
      memcpy(out + out_len, text + at, step);
      out_len += step;
      at += step;
    }
  }
  out[out_len] = '\0';
  repaired.len = out_len;
  return repaired;
}

json_object *new_utf8_string(const char *text, size_t len)
{
  if (is_utf8(text, len))
    return json_object_new_string_len(text, static_cast<int>(len));
  const sized_text repaired = utf8_repaired(text, len);
  if (!repaired) return nullptr;
  return json_object_new_string_len(repaired.data(),
                                    static_cast<int>(repaired.len));
}

size_t utf8_safe_cut(const char *text, size_t len, size_t max_bytes)
{
  if (len <= max_bytes) return len;
  // The byte right after the cut: when it continues a character, the cut
  // moves back to that character's first byte (at most 3 bytes back).
  auto is_continuation = [text](size_t i) {
    return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  size_t cut = max_bytes;
  for (int back = 0; back < 3 && cut > 0 && is_continuation(cut); back++) cut--;
  // Landed on the lead byte of a multi-byte character: cut before it.
  // Otherwise the bytes were not well-formed UTF-8 anyway; keep max_bytes.
  if (static_cast<unsigned char>(text[cut]) >= 0xC0) return cut;
  return max_bytes;
}
