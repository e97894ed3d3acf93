// A streamed chat answer from its body bytes to its text deltas and its
// assembled answer: the server-sent event parser and the assembly of one
// dialect, joined. The transfer's write callback feeds it; pure otherwise.
//
//   stream_reader reader;
//   reader.assembly.events = dialect_of(row).events;  // dialects/dialect.h
//   stream_reader_feed(&reader, bytes, len, on_delta, conn);  // per piece
//   stream_reader_finish(&reader, on_delta, conn);            // at the end
//   json_object *answer = stream_assembly_answer(&reader.assembly);
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "stream/sse_parser.h"
#include "stream/stream_assembly.h"

// Called with each non-empty text delta (borrowed for the call); false stops
// the reader (the caller's own failure). Never null.
using stream_delta_handler = bool (*)(void *user, const char *text, size_t len);

// The reader's outcomes: ok; too_large when a line, an event or the gathered
// texts passed the bound; out_of_memory; stopped when the delta handler
// returned false. Both parts start empty; set assembly.events (and the
// bounds) before the first byte. After an outcome other than ok the reader
// reads nothing more.
struct stream_reader {
  sse_parser parser;
  stream_assembly assembly;
  outcome status = outcome::ok;
  // For the duration of one feed or finish call.
  stream_delta_handler on_delta = nullptr;
  void *user = nullptr;
  // An event held back because a string in it ends in the first half of a
  // surrogate pair, which the next event may complete (split_surrogates.h):
  // it is read once that event arrives, or the body ends.
  bool has_held = false;
  byte_buffer held_name;
  byte_buffer held_data;
  byte_buffer next_data;  // the next event's data, a half moved out of it
};

// Reads one piece of the body, calling on_delta for each text it completes.
[[nodiscard]] outcome stream_reader_feed(stream_reader *reader,
                                         const char *bytes, size_t len,
                                         stream_delta_handler on_delta,
                                         void *user);

// The body has ended: whatever event it left open is read.
[[nodiscard]] outcome stream_reader_finish(stream_reader *reader,
                                           stream_delta_handler on_delta,
                                           void *user);
