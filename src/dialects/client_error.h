// An error the door answers itself, before or instead of a provider call,
// or a provider's error read for the door: its HTTP status and words, which
// each door's dialect writes in its own error form. Pure.
#pragma once

#include <cstddef>

// Each text is empty when the error has none.
struct client_error {
  int status = 400;
  // The error's kind in the client's form (OpenAI's "type"); empty: the one
  // that goes with the status.
  char type[48] = "";
  char param[64] = "";  // the request member at fault
  char code[64] = "";   // a short machine-readable word
  char message[512] = "";
};

// Copies text[0..len) into field (size bytes), cut at a character boundary
// to fit.
void copy_error_text(char *field, size_t size, const char *text, size_t len);

// Sets status, code and param (null: none) and the message from printf's
// format (cut at a character boundary to fit); the type goes back to the
// status's own.
void set_client_error(client_error *error, int status, const char *code,
                      const char *param, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
