// A string's JSON text, written as json-c writes it.
#include "common/json_string_writer.h"

#include <cstddef>

#include "common/json_writer.h"

// Appends text[0..len) escaped: runs that need no escape in one piece each.
static int append_escaped(printbuf *out, const char *text, size_t len,
                          bool escapes_slash)
{
  size_t run_start = 0;
  for (size_t i = json_unescaped_run_end(text, 0, len, escapes_slash); i < len;
       i = json_unescaped_run_end(text, i + 1, len, escapes_slash)) {
    char escape[6];
    const char *escape_end =
        put_json_escape(escape, static_cast<unsigned char>(text[i]));
    if ((i > run_start &&
         printbuf_memappend(out, text + run_start,
                            static_cast<int>(i - run_start)) < 0) ||
        printbuf_memappend(out, escape, static_cast<int>(escape_end - escape)) <
            0)
      return -1;
    run_start = i + 1;
  }
  if (len > run_start &&
      printbuf_memappend(out, text + run_start,
                         static_cast<int>(len - run_start)) < 0)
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
