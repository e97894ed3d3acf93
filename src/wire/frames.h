// The caller's side of veltod's wire protocol: a 4-byte big-endian length (the
// codec the daemon uses, protocol/frame_codec.h), then the JSON text; one
// request and one reply (after any streamed text frames) per connection.
// Blocking, with timeouts; shared by the tests, the benchmark and the
// command-line client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/frame_codec.h"

// "$HOME/.velto.sock", or "" when HOME is unset.
std::string default_socket_path();

// Connects to the daemon's socket; returns the descriptor or -1 (errno set).
int connect_to_daemon(const std::string &socket_path);

// Starts a connection whose descriptor is non-blocking from the outset;
// returns it or -1 (errno set). EAGAIN means the listener's backlog is full
// at this instant: nothing is wrong, try again later.
int connect_to_daemon_nonblocking(const std::string &socket_path);

// The 4-byte header announcing length, as a string (for tests that send
// headers of their own making).
std::string encode_frame_header(uint32_t length);

// The request frame for payload: header and payload in one string.
std::string encode_request_frame(std::string_view payload);

// Writes all of data; false on error.
bool write_all(int fd, std::string_view data);

enum class read_result {
  ok,         // one whole frame read into payload
  closed,     // end of file (or reset) before a whole frame; payload holds
              // what came
  timed_out,  // nothing more within timeout_ms
  error,      // read error
};

// Reads one reply frame, waiting at most timeout_ms for each chunk.
read_result read_reply_frame(int fd, std::string *payload, int timeout_ms);

// Connect, send one request, read its reply, close. On anything but ok the
// connection is closed all the same.
read_result exchange(const std::string &socket_path, std::string_view request,
                     std::string *reply, int timeout_ms);

// Reading a stream of frames into memory of their own, for the command-line
// client: a daemon may send several frames (text as it arrives, then the
// reply) before it closes, and a frame may be too large to trust.
struct malloc_deleter {
  void operator()(char *bytes) const { free(bytes); }
};

struct owned_frame {
  std::unique_ptr<char, malloc_deleter> data;  // payload and a NUL; null
                                               // when nothing was kept
  size_t len = 0;  // payload bytes (too_large: the length announced)
};

enum class frame_status {
  ok,         // one whole frame in *frame
  end,        // end of file before the first byte of a frame
  cut_short,  // end of file (or reset) inside a frame; len counts what came
  too_large,  // the header announced more than max_payload; nothing of the
              // payload was read
  no_memory,  // the payload could not be allocated
  timed_out,  // nothing more within timeout_ms
  error,      // read error, errno set
};

// Reads the next frame on fd, waiting at most timeout_ms (-1: no limit) for
// each chunk. The payload is one malloc'd block of the announced size, so
// running out of memory is a status, never an abort.
frame_status read_owned_frame(int fd, size_t max_payload, int timeout_ms,
                              owned_frame *frame);
