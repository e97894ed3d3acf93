// Growable byte buffer that receives one upstream body.
#pragma once

#include <cstddef>

// When data is not null: len + 1 <= cap and data[len] == '\0', so the body can
// be read as a string. Starts all zero; only grows; freed by close_client.
struct response_buffer {
  char *data;
  size_t len;
  size_t cap;
};
