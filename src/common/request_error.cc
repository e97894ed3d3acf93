// The words of a request the daemon refuses to translate.
#include "common/request_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

static constexpr char PREFIX[] = "Request Error: ";

outcome refuse(request_error *error, const char *format, ...)
{
  static_assert(sizeof PREFIX < REQUEST_ERROR_MAX);
  snprintf(error->text, sizeof error->text, "%s", PREFIX);
  va_list args;
  va_start(args, format);
  vsnprintf(error->text + sizeof PREFIX - 1,
            sizeof error->text - (sizeof PREFIX - 1), format, args);
  va_end(args);
  return outcome::declined;
}

const char *request_error_words(const request_error &error)
{
  const size_t prefix_len = sizeof PREFIX - 1;
  return strncmp(error.text, PREFIX, prefix_len) == 0 ? error.text + prefix_len
                                                      : error.text;
}

request_place place_in_request(const char *format, ...)
{
  request_place place;
  va_list args;
  va_start(args, format);
  vsnprintf(place.text, sizeof place.text, format, args);
  va_end(args);
  return place;
}
