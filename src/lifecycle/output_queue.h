// The frames waiting to be written to one client, in order. Each frame's
// length header and payload go out together in one gathering write: the
// payload is never copied behind a header. An HTTP client's bytes go out
// as they are, without a length header.
#pragma once

#include <cstddef>

#include "common/owned.h"
#include "protocol/frame.h"

enum class flush_result {
  done,     // every queued byte is written
  pending,  // the socket is full: wait until it is writable
  failed,   // the socket failed; the rest is lost
};

class output_queue {
 public:
  output_queue() = default;
  ~output_queue();
  output_queue(const output_queue &) = delete;
  output_queue &operator=(const output_queue &) = delete;

  // Queues payload as one frame (takes it). False when it is too long for
  // the 32-bit length or memory runs out; the payload is released then.
  [[nodiscard]] bool push(sized_text payload);

  // Queues bytes to go out as they are (takes them). False when memory runs
  // out; the bytes are released then.
  [[nodiscard]] bool push_raw(sized_text bytes);

  // Writes as much as the socket takes. progressed is set when at least one
  // byte went out.
  flush_result flush(int fd, bool *progressed);

  bool empty() const { return head_ == nullptr; }
  size_t bytes_waiting() const { return bytes_waiting_; }

 private:
  struct frame {
    frame *next = nullptr;
    unsigned char header[FRAME_HEADER_SIZE] = {};
    size_t header_len = FRAME_HEADER_SIZE;  // 0: bytes without a frame
    sized_text payload;
    size_t written = 0;  // of header and payload together
  };
  void drop_written(size_t count);
  [[nodiscard]] bool append(sized_text payload, size_t header_len);

  frame *head_ = nullptr;
  frame *tail_ = nullptr;
  size_t bytes_waiting_ = 0;
};
