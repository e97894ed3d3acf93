// Writing HTTP/1.1 responses: the status line and header fields, then a body
// of known length or one sent in chunks. Pure: texts into a byte_buffer.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/byte_buffer.h"

// The head of one response.
struct http_head {
  int status = 200;
  std::string_view content_type;  // empty: no Content-Type field
  bool is_chunked = false;        // the body follows in chunks
  bool has_no_body = false;       // neither length nor chunks (204, 304)
  size_t content_length = 0;      // the body's length when not chunked
  bool closes = false;            // "Connection: close": nothing follows
  // More header fields, each a whole line ending in CRLF (may be empty).
  std::string_view extra_fields;
};

// The reason phrase of status ("OK", "Not Found", ...; "Unknown" for one
// without).
const char *http_reason(int status);

// Appends the head. False when memory runs out.
[[nodiscard]] bool append_http_head(byte_buffer *out, const http_head &head);

// Appends bytes[0..len) as one chunk (nothing for len 0, which would end the
// body). False when memory runs out.
[[nodiscard]] bool append_http_chunk(byte_buffer *out, const char *bytes,
                                     size_t len);

// Appends the chunk that ends a chunked body. False when memory runs out.
[[nodiscard]] bool append_http_last_chunk(byte_buffer *out);

// The interim answer a client that sent "Expect: 100-continue" waits for.
inline constexpr std::string_view HTTP_CONTINUE =
    "HTTP/1.1 100 Continue\r\n\r\n";
