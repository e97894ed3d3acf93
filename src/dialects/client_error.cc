// Errors the door answers itself.
#include "dialects/client_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/utf8.h"

void copy_error_text(char *field, size_t size, const char *text, size_t len)
{
  // One byte is kept for the ending NUL, so size must be at least 1: a 0 would wrap round to a
  // huge limit.
  const size_t kept = utf8_safe_cut(text, len, size - 1);
  memcpy(field, text, kept);
  field[kept] = '\0';
}

void set_client_error(client_error *error, int status, const char *code,
                      const char *param, const char *format, ...)
{
  error->status = status;
  error->type[0] = '\0';
  copy_error_text(error->code, sizeof error->code, code != nullptr ? code : "",
                  code != nullptr ? strlen(code) : 0);
  copy_error_text(error->param, sizeof error->param,
                  param != nullptr ? param : "",
                  param != nullptr ? strlen(param) : 0);
  // Formatted with room to spare, so that the cut sees whole characters.
  char text[2 * sizeof error->message];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  // The length is measured again because vsnprintf returns the length the whole message would have
  // had, which can exceed the buffer. With a 512-byte field, text holds up to 1023 bytes and the
  // field keeps at most 511.
  copy_error_text(error->message, sizeof error->message, text, strlen(text));
}
