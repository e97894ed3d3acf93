// A chat the daemon cannot put into its provider's form is not sent: the
// client is answered at once with a "Request Error: <what and where>" text.
#pragma once

#include <cstddef>

#include "common/outcome.h"

// Room for the longest text, terminator included: the words are the
// daemon's own and a place in the request, never the client's text.
inline constexpr size_t REQUEST_ERROR_MAX = 256;

struct request_error {
  char text[REQUEST_ERROR_MAX] = {};
};

// Writes "Request Error: " and the formatted words into *error (cut to fit)
// and returns outcome::declined, which a translation step reports for a
// request it cannot translate, so a rule can end with it.
outcome refuse(request_error *error, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// The words of error after its "Request Error: ", for a client that is
// told in its own form that the daemon refused the request.
const char *request_error_words(const request_error &error);

// A place in the request as an error names it ("messages[2].content[0]"),
// cut to fit.
struct request_place {
  char text[REQUEST_ERROR_MAX / 2];
};
request_place place_in_request(const char *format, ...)
    __attribute__((format(printf, 1, 2)));
