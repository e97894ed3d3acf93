// Incremental reader of a server-sent event stream (text/event-stream): fed
// the body in whatever pieces the transport hands over, it hands back whole
// events. Pure: no descriptors, no clock; it owns only its buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/outcome.h"

// Largest line, and largest event data, a stream may carry.
inline constexpr size_t SSE_DEFAULT_MAX_BYTES = size_t{64} << 20;

// One dispatched event, borrowed from the parser for the handler's call.
struct sse_event {
  const char *name;  // the last "event:" value; "" when the event named none
  size_t name_len;
  const char *data;  // its "data:" lines joined by "\n", NUL-terminated
  size_t data_len;
  bool is_done;  // data is exactly "[DONE]", the end-of-stream marker
};

// Called once per event; false stops the parser (the consumer failed).
using sse_event_handler = bool (*)(void *user, const sse_event &event);

// The parser's outcomes: ok; too_large when a line or an event's data passed
// max_bytes; out_of_memory; stopped when the handler returned false. Starts
// empty; after any outcome other than ok it stays in it and reads nothing
// more.
struct sse_parser {
  size_t max_bytes = SSE_DEFAULT_MAX_BYTES;
  byte_buffer line;  // a line whose end has not arrived yet
  byte_buffer data;
  byte_buffer name;
  bool has_data = false;  // a "data:" field arrived (its value may be empty)
  bool after_cr = false;  // the last piece ended in CR: a leading LF is its end
  outcome status = outcome::ok;
};

// Whether the first len bytes of a body whose content type does not say
// "text/event-stream" begin as an event stream does: after blank bytes
// (spaces, tabs, line ends), a "data:", "event:" or "id:" field, or a ":"
// comment. Undecided while they are blank or could still become one of
// those ("da"); a JSON body, which begins with "{" or "[", is not one.
enum class sse_sniff : uint8_t { event_stream, other, undecided };
sse_sniff sniff_event_stream(const char *bytes, size_t len);

// Reads len bytes, calling on_event for every event they complete.
[[nodiscard]] outcome sse_parser_feed(sse_parser *parser, const char *bytes,
                                      size_t len, sse_event_handler on_event,
                                      void *user);

// The body has ended: a last line without a line end, and a last event
// without the blank line after it, are dispatched.
[[nodiscard]] outcome sse_parser_finish(sse_parser *parser,
                                        sse_event_handler on_event, void *user);
