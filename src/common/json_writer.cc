// The plain-form JSON writer: json-c's escaping rules, applied run by run so
// that the bytes that need no escape are copied in one piece; a reply's
// bulk is its text, whose runs are stepped over sixteen bytes at a time.
#include "common/json_writer.h"

#include "common/json_scan.h"

namespace {

bool needs_escape(unsigned char byte, bool escapes_slash)
{
  return byte < 0x20 || byte == '"' || byte == '\\' ||
         (byte == '/' && escapes_slash);
}

// The one-letter escape json-c writes for byte, or 0 when it writes
// \u00XX (a control byte) or the byte itself.
char escape_letter(unsigned char byte)
{
  switch (byte) {
    case '"':
    case '\\':
    case '/':
      return static_cast<char>(byte);
    case '\b':
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\f':
      return 'f';
    case '\r':
      return 'r';
    default:
      return 0;
  }
}

}  // namespace

char *put_json_escape(char *out, unsigned char byte)
{
  static constexpr char HEX[] = "0123456789abcdef";
  *out++ = '\\';
  if (const char letter = escape_letter(byte); letter != 0) {
    *out++ = letter;
    return out;
  }
  memcpy(out, "u00", 3);
  out[3] = HEX[byte >> 4];
  out[4] = HEX[byte & 0xf];
  return out + 5;
}

// Past whole blocks of bytes that need no escape first, and to the first
// byte that needs one in the block that holds it; the last bytes of the
// text byte by byte.
size_t json_unescaped_run_end(const char *text, size_t at, size_t len,
                              bool escapes_slash)
{
  while (len - at >= JSON_SCAN_BLOCK) {
    const size_t run = json_scan_unescaped_run(text + at, escapes_slash);
    at += run;
    if (run < JSON_SCAN_BLOCK) return at;
  }
  while (at < len &&
         !needs_escape(static_cast<unsigned char>(text[at]), escapes_slash))
    at++;
  return at;
}

size_t json_string_size(const char *text, size_t len)
{
  size_t size = len + 2;
  for (size_t i = json_unescaped_run_end(text, 0, len); i < len;
       i = json_unescaped_run_end(text, i + 1, len)) {
    size += escape_letter(static_cast<unsigned char>(text[i])) != 0 ? 1 : 5;
  }
  return size;
}

char *put_json_string(char *out, const char *text, size_t len)
{
  *out++ = '"';
  size_t run_start = 0;
  for (size_t i = json_unescaped_run_end(text, 0, len); i < len;
       i = json_unescaped_run_end(text, i + 1, len)) {
    const auto byte = static_cast<unsigned char>(text[i]);
    memcpy(out, text + run_start, i - run_start);
    out = put_json_escape(out + (i - run_start), byte);
    run_start = i + 1;
  }
  // An empty text may come as a null pointer.
  if (len > run_start) memcpy(out, text + run_start, len - run_start);
  out += len - run_start;
  *out++ = '"';
  return out;
}

bool append_json_string(byte_buffer *out, const char *text, size_t len)
{
  const size_t size = json_string_size(text, len);
  char *room = out->reserve(size, SIZE_MAX - 1);
  if (room == nullptr) return false;
  put_json_string(room, text, len);
  out->commit(size);
  return true;
}

bool append_json_value(byte_buffer *out, json_object *value)
{
  if (json_object_is_type(value, json_type_string))
    return append_json_string(
        out, json_object_get_string(value),
        static_cast<size_t>(json_object_get_string_len(value)));
  size_t len = 0;
  const char *text =
      json_object_to_json_string_length(value, JSON_C_TO_STRING_PLAIN, &len);
  return text != nullptr && out->append(text, len);
}
