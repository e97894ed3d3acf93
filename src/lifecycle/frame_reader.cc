// Reading a request frame. Owns nothing but the frame's buffer; the budget
// is the caller's, shared by every client.
#include "lifecycle/frame_reader.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "common/report.h"

// Largest read into a growing payload: the buffer doubles up to it.
static constexpr size_t MIN_READ_BYTES = 65536;

// read_payload's answer when the room for the read cannot or may not be
// made.
static constexpr ssize_t NO_ROOM = -2;

bool recount_input(input_budget *budget, size_t *counted, size_t now)
{
  budget->held = budget->held - *counted + now;
  *counted = now;
  return budget->held <= budget->cap;
}

void forget_frame(frame_reader *reader, input_budget *budget)
{
  reader->payload.clear();
  recount_input(budget, &reader->counted, reader->payload.capacity());
}

// Room for up to want more payload bytes, counted against the budget; null
// when the room cannot or may not be made.
static char *payload_room(frame_reader *reader, int fd, input_budget *budget,
                          size_t want)
{
  char *room = reader->payload.reserve(want, reader->frame_len);
  const bool fits =
      recount_input(budget, &reader->counted, reader->payload.capacity());
  if (room == nullptr) return nullptr;
  if (!fits) {
    debug_log(
        "[WARN] Unfinished requests hold too much memory: closing fd=%d\n", fd);
    return nullptr;
  }
  return room;
}

// One read of what the header still misses, and in the same call of what
// follows it (into early). Returns the count, 0 at end of file, -1 when
// nothing is there yet (errno EAGAIN) or on an error.
static ssize_t read_header(frame_reader *reader, int fd, early_bytes *early,
                           bool wants_sender)
{
  const size_t missing = FRAME_HEADER_SIZE - reader->header_len;
  iovec parts[] = {
      {reader->header + reader->header_len, missing},
      {early->bytes, sizeof early->bytes},
  };
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  alignas(cmsghdr) char control[SENDER_CONTROL_BYTES];
  if (wants_sender) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  const ssize_t count = recvmsg(fd, &message, 0);
  if (count <= 0) return count;
  const auto got = static_cast<size_t>(count);
  reader->header_len += got < missing ? got : missing;
  early->len = got > missing ? got - missing : 0;
  if (wants_sender) early->has_sender = sender_of(&message, &early->sender);
  return count;
}

// One read of what the payload still misses. Returns the count, 0 at end
// of file, -1 as read(2) does, or NO_ROOM.
static ssize_t read_payload(frame_reader *reader, int fd, input_budget *budget)
{
  const size_t missing = reader->frame_len - reader->payload.size();
  size_t want = reader->payload.size() > MIN_READ_BYTES ? reader->payload.size()
                                                        : MIN_READ_BYTES;
  if (want > missing) want = missing;
  char *room = payload_room(reader, fd, budget, want);
  if (room == nullptr) return NO_ROOM;
  // The read that completes the payload takes one byte more when the client
  // sent one: bytes after the frame are then known without another call.
  char past_frame;
  iovec parts[] = {{room, want}, {&past_frame, 1}};
  const ssize_t count = readv(fd, parts, want == missing ? 2 : 1);
  if (count > 0 && static_cast<size_t>(count) > want) {
    reader->saw_more = true;
    reader->payload.commit(want);
  } else if (count > 0) {
    reader->payload.commit(static_cast<size_t>(count));
  }
  return count;
}

// The payload's share of the bytes read with the header; what lies past the
// frame is dropped, as it would be left unread. False when the room for it
// cannot or may not be made.
static bool take_early_bytes(frame_reader *reader, int fd, input_budget *budget,
                             const early_bytes &early)
{
  const size_t len =
      early.len < reader->frame_len ? early.len : reader->frame_len;
  if (early.len > len) reader->saw_more = true;
  if (len == 0) return true;
  char *room = payload_room(reader, fd, budget, len);
  if (room == nullptr) return false;
  memcpy(room, early.bytes, len);
  reader->payload.commit(len);
  return true;
}

// Whether the 4 bytes read as a frame's length header begin an HTTP request
// line: a method's capital letters (a dash in "M-SEARCH"), or a shorter one
// and its space. Each such length is above MAX_REQUEST_BYTES, so no frame
// is ever taken for HTTP.
static bool starts_like_http(const unsigned char *header)
{
  if (header[0] < 'A' || header[0] > 'Z') return false;
  bool spaced = false;
  for (size_t i = 1; i < FRAME_HEADER_SIZE; i++) {
    const unsigned char byte = header[i];
    if (spaced) continue;  // the target's first bytes
    if (byte == ' ')
      spaced = true;
    else if ((byte < 'A' || byte > 'Z') && byte != '-')
      return false;
  }
  return true;
}

frame_read read_frame(frame_reader *reader, int fd, input_budget *budget,
                      early_bytes *early, bool wants_sender)
{
  for (;;) {
    if (reader->header_len == FRAME_HEADER_SIZE && !reader->has_length) {
      reader->has_length = true;
      reader->frame_len = decode_frame_length(reader->header);
      // No frame is that long, but an HTTP request line starts so.
      if (reader->frame_len > MAX_REQUEST_BYTES)
        return starts_like_http(reader->header) ? frame_read::http
                                                : frame_read::refused;
      // Refused before the payload is kept.
      if (!take_early_bytes(reader, fd, budget, *early))
        return frame_read::refused;
    }
    // An empty payload is complete at once.
    if (reader->has_length && reader->payload.size() == reader->frame_len)
      return frame_read::complete;
    const ssize_t count = reader->has_length
                              ? read_payload(reader, fd, budget)
                              : read_header(reader, fd, early, wants_sender);
    if (count == NO_ROOM) return frame_read::refused;
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno == EAGAIN) return frame_read::waiting;
    if (count <= 0) return frame_read::ended;
    if (wants_sender) return frame_read::first_bytes;
  }
}
