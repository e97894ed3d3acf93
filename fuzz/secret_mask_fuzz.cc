// Secret masking over any text: the first byte gives the secret's length,
// the bytes after it the secret, the rest the text. Properties: the text
// never grows and keeps its terminator; a JSON text stays JSON and none of
// its strings still holds the secret (for a secret shaped like a key: no
// quote, backslash or mask character, some byte that cannot stand outside
// a string); masked in pieces (split where the first text byte says), the
// text comes out as a plain byte-for-byte masking of the whole.
#include <json-c/json.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "common/secret_mask.h"
#include "fuzz/fuzz_check.h"
#include "support/strict_json.h"

namespace {

// The secret's plain occurrences replaced left to right: what the pieces
// must give.
std::string masked_plainly(const std::string &text, const std::string &secret)
{
  std::string out;
  size_t at = 0;
  for (size_t found = text.find(secret); found != std::string::npos;
       found = text.find(secret, at)) {
    out.append(text, at, found - at).append(SECRET_MASK);
    at = found + secret.size();
  }
  return out.append(text, at, std::string::npos);
}

// Printable ASCII as keys are, with a byte that JSON allows outside strings
// only in numbers, literals and punctuation.
bool is_key_shaped(const std::string &secret)
{
  for (const char c : secret)
    if (c < 0x21 || c > 0x7e || c == '"' || c == '\\' || c == '*') return false;
  return secret.find_first_not_of("0123456789+-.eEtrufalsn{}[]:,") !=
         std::string::npos;
}

bool holds_secret(json_object *value, const std::string &secret)
{
  switch (json_object_get_type(value)) {
    case json_type_string:
      return std::string(json_object_get_string(value),
                         static_cast<size_t>(json_object_get_string_len(value)))
                 .find(secret) != std::string::npos;
    case json_type_array:
      for (size_t i = 0; i < json_object_array_length(value); i++)
        if (holds_secret(json_object_array_get_idx(value, i), secret))
          return true;
      return false;
    case json_type_object: {
      json_object_object_foreach(value, key, member)
      {
        if (std::string(key).find(secret) != std::string::npos ||
            holds_secret(member, secret))
          return true;
      }
      return false;
    }
    default:
      return false;
  }
}

bool gather(void *user, const char *text, size_t len)
{
  FUZZ_CHECK(len > 0);
  static_cast<std::string *>(user)->append(text, len);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1) return 0;
  const size_t secret_len = data[0] % 32;
  if (size - 1 < secret_len) return 0;
  const std::string secret(reinterpret_cast<const char *>(data) + 1,
                           secret_len);
  const std::string text(reinterpret_cast<const char *>(data) + 1 + secret_len,
                         size - 1 - secret_len);

  std::string masked = text;
  size_t len = masked.size();
  mask_secret(masked.data(), &len, secret.data(), secret.size());
  FUZZ_CHECK(len <= text.size());
  FUZZ_CHECK(len == text.size() || masked[len] == '\0');
  masked.resize(len);
  if (secret.size() < MIN_MASKED_SECRET_LEN) {
    FUZZ_CHECK(masked == text);
    return 0;
  }
  if (is_key_shaped(secret) && is_strict_json(text.data(), text.size())) {
    FUZZ_CHECK(is_strict_json(masked.data(), masked.size()));
    json_tokener *tokener = json_tokener_new_ex(JSON_TOKENER_DEFAULT_DEPTH);
    json_object *value =
        json_tokener_parse_ex(tokener, masked.data(), static_cast<int>(len));
    FUZZ_CHECK(value == nullptr || !holds_secret(value, secret));
    json_object_put(value);
    json_tokener_free(tokener);
  }

  // In pieces: the text cut every step bytes.
  const size_t step = text.empty() ? 1 : 1 + static_cast<uint8_t>(text[0]) % 16;
  piecewise_mask pieces;
  pieces.secret = secret.data();
  pieces.secret_len = secret.size();
  std::string sent;
  for (size_t at = 0; at < text.size(); at += step) {
    const size_t n = text.size() - at < step ? text.size() - at : step;
    FUZZ_CHECK(mask_piece(&pieces, text.data() + at, n, gather, &sent));
  }
  FUZZ_CHECK(flush_masked_pieces(&pieces, gather, &sent));
  // A secret holding the mask's character may be made anew from a mask and
  // the bytes after it, which a plain pass over the whole never sees.
  if (secret.find('*') == std::string::npos)
    FUZZ_CHECK(sent == masked_plainly(text, secret));
  return 0;
}
