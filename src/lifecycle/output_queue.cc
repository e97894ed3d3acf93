// Frames waiting for one client socket.
#include "lifecycle/output_queue.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdint>
#include <new>

// Frames gathered per write: a streamed answer may have several waiting.
static constexpr int MAX_FRAMES_PER_WRITE = 16;

output_queue::~output_queue()
{
  while (head_ != nullptr) {
    frame *next = head_->next;
    delete head_;
    head_ = next;
  }
}

bool output_queue::append(sized_text payload, size_t header_len)
{
  auto *item = new (std::nothrow) frame;
  if (item == nullptr) return false;
  item->header_len = header_len;
  if (header_len > 0)
    encode_frame_length(static_cast<uint32_t>(payload.len), item->header);
  item->payload = std::move(payload);
  (tail_ != nullptr ? tail_->next : head_) = item;
  tail_ = item;
  bytes_waiting_ += header_len + item->payload.len;
  return true;
}

bool output_queue::push(sized_text payload)
{
  // The length field cannot describe 4 GiB or more.
  if (payload.len > UINT32_MAX) return false;
  return append(std::move(payload), FRAME_HEADER_SIZE);
}

bool output_queue::push_raw(sized_text bytes)
{
  // Nothing to send would stand in the queue for ever.
  if (bytes.len == 0) return true;
  return append(std::move(bytes), 0);
}

void output_queue::drop_written(size_t count)
{
  bytes_waiting_ -= count;
  while (count > 0) {
    const size_t left = head_->header_len + head_->payload.len - head_->written;
    if (count < left) {
      head_->written += count;
      return;
    }
    count -= left;
    frame *done = head_;
    head_ = done->next;
    if (head_ == nullptr) tail_ = nullptr;
    delete done;
  }
}

flush_result output_queue::flush(int fd, bool *progressed)
{
  *progressed = false;
  while (head_ != nullptr) {
    iovec parts[2 * MAX_FRAMES_PER_WRITE];
    int count = 0;
    for (frame *f = head_;
         f != nullptr && count + 2 <= 2 * MAX_FRAMES_PER_WRITE; f = f->next) {
      if (f->written < f->header_len)
        parts[count++] = {f->header + f->written, f->header_len - f->written};
      const size_t body_off =
          f->written > f->header_len ? f->written - f->header_len : 0;
      if (body_off < f->payload.len)
        parts[count++] = {f->payload.text.get() + body_off,
                          f->payload.len - body_off};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    // A client that went away must fail the write, not signal the daemon.
    const ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN ? flush_result::pending : flush_result::failed;
    }
    *progressed = true;
    drop_written(static_cast<size_t>(n));
  }
  return flush_result::done;
}
