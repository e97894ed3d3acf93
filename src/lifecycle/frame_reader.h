// Reading one request frame from a client's socket: its 4-byte length
// header, then its payload into a buffer that grows as the bytes come, its
// room counted against what the unfinished requests of all clients may
// hold together. The read of the header takes what follows it as well, so
// a small request is read whole in one call, with its sender's credentials
// when they are asked for. The counterpart of output_queue: plain bytes
// from a descriptor, no knowledge of the client.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "lifecycle/peer.h"
#include "protocol/frame_codec.h"

// What the unfinished requests of all clients hold together, and the most
// they may.
struct input_budget {
  size_t held = 0;
  size_t cap = SIZE_MAX;
};

// Counts a holder's bytes as now instead of *counted, which becomes now.
// False when all that is held then passes the cap; the count stands even
// so, and the holder gives it back when it goes.
bool recount_input(input_budget *budget, size_t *counted, size_t now);

// Payload bytes taken with the header in the same call: a small request is
// read whole in one.
inline constexpr size_t EARLY_READ_BYTES = 16384;

// Bytes read past the header in the same call, until the header says how
// many of them are the payload's: one more than a payload they can
// complete, so that a byte sent after such a frame is seen with it. Large:
// the caller keeps one on its stack for the calls of one readiness.
struct early_bytes {
  char bytes[EARLY_READ_BYTES + 1];
  size_t len = 0;
  // Who sent the first bytes, when the kernel said.
  bool has_sender = false;
  peer_identity sender{};
};

struct frame_reader {
  unsigned char header[FRAME_HEADER_SIZE] = {};
  size_t header_len = 0;
  bool has_length = false;  // the header is whole and taken
  uint32_t frame_len = 0;
  byte_buffer payload;
  size_t counted = 0;     // the payload's room, as the budget counts it
  bool saw_more = false;  // bytes came after the frame, with its last read
};

enum class frame_read : unsigned char {
  complete,     // the frame is whole: frame_len bytes in payload
  waiting,      // the socket has nothing more now
  first_bytes,  // the first bytes came (early says who sent them): the
                // caller decides on the sender, then reads on
  ended,        // end of file, or a read error, before the frame was whole
  refused,      // a length past MAX_REQUEST_BYTES, or the payload's room
                // past the budget or past what memory gives
  http,         // the four header bytes begin an HTTP request line; what
                // came after them is in early
};

// Reads from fd until the frame is whole or the socket has nothing more.
// With wants_sender, the first read asks for the sender's credentials and
// the call returns after it. Call again with the same early (the header's
// read leaves the payload's first bytes there) until complete.
frame_read read_frame(frame_reader *reader, int fd, input_budget *budget,
                      early_bytes *early, bool wants_sender);

// The payload is done with: it goes, and its room leaves the budget.
void forget_frame(frame_reader *reader, input_budget *budget);
