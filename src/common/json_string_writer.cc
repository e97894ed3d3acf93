// A string's JSON text, written as json-c writes it.
#include "common/json_string_writer.h"

#include <cstddef>

#include "common/json_scan.h"

// True when byte is written as an escape.
static bool is_escaped(unsigned char byte, bool escapes_slash)
{
  return byte < 0x20 || byte == '"' || byte == '\\' ||
         (byte == '/' && escapes_slash);
}

static int append_escape(printbuf *out, unsigned char byte)
{
  static constexpr char HEX[] = "0123456789abcdef";
  char escape[6] = {'\\', 0, 0, 0, 0, 0};
  int len = 2;
  switch (byte) {
    case '\b':
      escape[1] = 'b';
      break;
    case '\f':
      escape[1] = 'f';
      break;
    case '\n':
      escape[1] = 'n';
      break;
    case '\r':
      escape[1] = 'r';
      break;
    case '\t':
      escape[1] = 't';
      break;
    case '"':
    case '\\':
    case '/':
      escape[1] = static_cast<char>(byte);
      break;
    default:
      escape[1] = 'u';
      escape[2] = '0';
      escape[3] = '0';
      escape[4] = HEX[byte >> 4];
      escape[5] = HEX[byte & 0xf];
      len = 6;
      break;
  }
  return printbuf_memappend(out, escape, len);
}

// Appends text[0..len) escaped: runs that need no escape in one piece each.
static int append_escaped(printbuf *out, const char *text, size_t len,
                          bool escapes_slash)
{
  size_t run = 0;
  size_t at = 0;
  while (at < len) {
    if (len - at >= JSON_SCAN_BLOCK &&
        json_scan_is_unescaped(text + at, escapes_slash)) {
      at += JSON_SCAN_BLOCK;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[at]);
    if (!is_escaped(byte, escapes_slash)) {
      at++;
      continue;
    }
    if (at > run &&
        printbuf_memappend(out, text + run, static_cast<int>(at - run)) < 0)
      return -1;
    if (append_escape(out, byte) < 0) return -1;
    run = ++at;
  }
  if (at > run &&
      printbuf_memappend(out, text + run, static_cast<int>(at - run)) < 0)
    return -1;
  return 0;
}

int write_json_string(json_object *string, printbuf *out, int /*level*/,
                      int flags)
{
  const auto len = static_cast<size_t>(json_object_get_string_len(string));
  const bool escapes_slash = (flags & JSON_C_TO_STRING_NOSLASHESCAPE) == 0;
  if (printbuf_memappend(out, "\"", 1) < 0 ||
      append_escaped(out, json_object_get_string(string), len, escapes_slash) <
          0 ||
      printbuf_memappend(out, "\"", 1) < 0)
    return -1;
  return 0;
}

void use_json_string_writer(json_object *string)
{
  json_object_set_serializer(string, write_json_string, nullptr, nullptr);
}
