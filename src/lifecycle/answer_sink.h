// libcurl's write callback for provider transfers, and the sink it writes
// to: a whole answer is kept, a stream's bytes are handed on as they come,
// told apart by the answer's status and type and, when the type says
// nothing, by its first bytes.
#pragma once

#include <curl/curl.h>

#include <cstddef>

#include "common/byte_buffer.h"

// Where a transfer's answer goes: the bytes, and whether they passed the cap.
// A streamed answer's bytes go to on_stream instead (see on_answer_data).
struct answer_sink {
  byte_buffer bytes;
  size_t limit = 0;
  bool too_large = false;
  // Set for a request that asked for a stream; the answer is read as one
  // only when it comes as a successful event stream.
  size_t (*on_stream)(void *owner, const char *bytes, size_t len) = nullptr;
  // Asked before bytes are kept whole (a stream's go to on_stream): false
  // makes the transfer wait (CURL_WRITEFUNC_PAUSE) until it is resumed.
  bool (*may_keep)(void *owner, size_t more) = nullptr;
  void *owner = nullptr;  // of both
  // The transfer is being taken away: every byte is refused.
  bool is_abandoned = false;
  // Every answer goes to on_stream as it comes, whatever its status and
  // type (a relayed answer, which the daemon does not read whole).
  bool streams_every_answer = false;
  CURL *easy = nullptr;
  enum class form : unsigned char {
    undecided,
    whole,
    stream,
    sniffing,  // a successful answer of another type: its first bytes,
               // kept in bytes, tell whether it is an event stream
  } reading = form::undecided;
};

// CURLOPT_WRITEFUNCTION; user is the transfer's answer_sink. Returns the
// bytes taken, or 0 (which ends the transfer) when the answer passes its cap
// or memory runs out, or CURL_WRITEFUNC_PAUSE when may_keep says no. When the
// sink has on_stream and the answer is a 2xx text/event-stream, or a 2xx answer
// of another type whose first non-blank bytes are an event-stream field, every
// byte goes there and its result is returned (CURL_WRITEFUNC_PAUSE included);
// any other answer is kept whole.
size_t on_answer_data(char *data, size_t size, size_t count,
                      void *user) noexcept;

// Whether the answer is read as an event stream, as on_answer_data decides
// it; for an answer that ended before its first byte, decided now from its
// status and type (the handle must still be the transfer's), so that an
// empty event stream ends as a stream does.
bool answer_is_event_stream(answer_sink *sink);
