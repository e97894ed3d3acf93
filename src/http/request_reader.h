// Reading HTTP/1.1 requests from the bytes of a connection, one request at a
// time: Debian's http_parser (the parser Node used for a decade) does the
// syntax, this layer adds a server's rules on top (limits, one Host, no
// folded or oddly spelt framing headers, only chunked transfer coding) and
// keeps what the daemon reads of a request. Pure: bytes in, a request or a
// refusal out; no sockets.
//
//   http_request_reader reader;
//   http_reader_begin(&reader, MAX_BODY);
//   size_t taken;
//   switch (http_reader_feed(&reader, bytes, len, &taken)) { ... }
//   // complete: reader.request is whole; bytes past taken are the next
//   // request's, fed after http_reader_begin again.
#pragma once

#include <http_parser.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/byte_buffer.h"

// Largest request line and header fields together (names and values), and
// largest request target; past them the request is refused with 431 and 414.
inline constexpr size_t HTTP_MAX_HEAD_BYTES = 32768;
inline constexpr size_t HTTP_MAX_TARGET_BYTES = 8192;
// Most header fields one request may carry (431 past it).
inline constexpr size_t HTTP_MAX_FIELDS = 100;

// One request as it was read.
struct http_request {
  unsigned method = 0;  // an enum http_method value
  byte_buffer target;   // the request target as sent
  // The header fields in arrival order, each as "name\0value\0": names in
  // lower case, values without the blanks around them.
  byte_buffer fields;
  size_t field_count = 0;
  byte_buffer body;  // the body, chunked coding removed
  // The connection may carry another request after this one's answer.
  bool keep_alive = false;
};

// One header field, borrowed from its request.
struct http_field {
  std::string_view name;  // lower case
  std::string_view value;
};

// The field after *offset (start at 0), moving *offset past it; false after
// the last one.
bool http_next_field(const http_request &request, size_t *offset,
                     http_field *field);

// The value of the first field named name (lower case); false when the
// request has none.
bool http_field_value(const http_request &request, std::string_view name,
                      std::string_view *value);

enum class http_read : uint8_t {
  more,      // every byte was taken; the request is not complete yet
  complete,  // reader.request is whole; the bytes after *taken are not read
  refused,   // the bytes are no acceptable request: answer refusal_status
             // and close the connection
};

struct http_request_reader {
  http_parser parser{};
  size_t max_body = 0;
  http_request request;
  // Set on refused: the status to answer with and a few words why.
  int refusal_status = 0;
  const char *refusal_why = nullptr;
  // Set once the head is read when the client waits for "100 Continue"
  // before it sends the body; the caller answers it and clears it.
  bool wants_continue = false;
  bool head_complete = false;
  bool is_complete = false;
  // What the callbacks are in the middle of: a field's name or value.
  enum class part : uint8_t { none, name, value } in = part::none;
  size_t part_start = 0;  // where the current name or value began in fields
  size_t head_bytes = 0;  // target, names and values so far
  // The line scan beside the parser, which finds what it lets through: a
  // field line beginning with a blank (an obsolete folded line).
  bool scan_done = false;
  bool scan_started = false;  // a byte of the request line was seen
  bool at_line_start = false;
  // The request's first bytes, which tell an unknown method from bytes
  // that are no request at all.
  char start[24] = {};
  size_t start_len = 0;
  size_t taken = 0;  // bytes of the request taken so far
};

// Makes the reader ready for the next request; bodies past max_body bytes
// are refused with 413.
void http_reader_begin(http_request_reader *reader, size_t max_body);

// Reads bytes[0..len) (len > 0); *taken is how many belong to the request
// so far (all of them unless it completed or was refused). A refusal for
// lack of memory has status 500.
http_read http_reader_feed(http_request_reader *reader, const char *bytes,
                           size_t len, size_t *taken);
