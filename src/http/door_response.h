// Whole responses of the door, head and body in one run of bytes, ready to
// be queued: a JSON body, an OpenAI-form error, the head of an event
// stream and its chunks. Pure.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/byte_buffer.h"
#include "common/owned.h"
#include "dialects/client_error.h"

// How a response goes out.
struct response_form {
  bool closes = false;      // "Connection: close": the last on the connection
  bool omits_body = false;  // the answer to a HEAD request: the head alone
  double retry_after = -1;  // seconds a client should wait; < 0: none
  // More header fields, each a whole line ending in CRLF.
  std::string_view extra_fields;
};

// status with body as application/json. Empty when memory runs out.
sized_text json_response(int status, std::string_view body,
                         const response_form &form);

// The error in OpenAI's form, with its status; a wait to retry after goes
// in "retry-after" (whole seconds, rounded up) and "retry-after-ms". Empty
// when memory runs out.
sized_text openai_error_response(const client_error &error,
                                 const response_form &form);

// The head of a text/event-stream answer in chunks. Empty when memory runs
// out.
sized_text event_stream_head(const response_form &form);

// events as one chunk, followed by the last chunk when is_last. Empty when
// memory runs out.
sized_text event_chunk(std::string_view events, bool is_last);
