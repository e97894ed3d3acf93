// The caller's side of the wire protocol, blocking with per-chunk timeouts. It
// shares only the frame codec with the daemon: everything else checks the
// daemon from the outside.
#include "wire/frames.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

static constexpr size_t READ_CHUNK = 65536;

std::string default_socket_path()
{
  const char *home = getenv("HOME");
  if (home == nullptr) return "";
  return std::string(home) + "/.velto.sock";
}

// Connects a new Unix stream socket of the given type flags to socket_path;
// the descriptor, or -1 with errno set.
static int connect_socket(const std::string &socket_path, int type_flags)
{
  sockaddr_un address{};
  if (socket_path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, socket_path.data(), socket_path.size());

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | type_flags, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr *>(&address),
              sizeof address) < 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int connect_to_daemon(const std::string &socket_path)
{
  return connect_socket(socket_path, 0);
}

int connect_to_daemon_nonblocking(const std::string &socket_path)
{
  // A Unix stream connect completes at once or fails at once (EAGAIN when
  // the backlog is full); it never stays in progress.
  return connect_socket(socket_path, SOCK_NONBLOCK);
}

std::string encode_frame_header(uint32_t length)
{
  unsigned char header[FRAME_HEADER_SIZE];
  encode_frame_length(length, header);
  return std::string(reinterpret_cast<const char *>(header), sizeof header);
}

std::string encode_request_frame(std::string_view payload)
{
  std::string frame;
  frame.reserve(FRAME_HEADER_SIZE + payload.size());
  frame = encode_frame_header(static_cast<uint32_t>(payload.size()));
  frame.append(payload);
  return frame;
}

bool write_all(int fd, std::string_view data)
{
  while (!data.empty()) {
    // MSG_NOSIGNAL: a daemon that closed early must not kill the caller.
    ssize_t count = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (count < 0 && errno == ENOTSOCK)
      count = write(fd, data.data(), data.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(count));
  }
  return true;
}

// Reads up to wanted bytes into into after waiting at most timeout_ms.
// Returns ok with at least one byte read (*count), or what ended the wait.
static read_result read_into(int fd, char *into, size_t wanted, int timeout_ms,
                             size_t *count)
{
  pollfd watch{fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&watch, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return read_result::error;
  if (ready == 0) return read_result::timed_out;

  ssize_t got;
  do {
    got = read(fd, into, wanted);
  } while (got < 0 && errno == EINTR);
  // A daemon that hangs up with part of the request unread makes the kernel
  // reset the connection: for the protocol that is a close like any other.
  if (got < 0)
    return errno == ECONNRESET ? read_result::closed : read_result::error;
  if (got == 0) return read_result::closed;
  *count = static_cast<size_t>(got);
  return read_result::ok;
}

// Reads up to wanted bytes into out after waiting at most timeout_ms.
// Returns ok with at least one byte appended, or what ended the wait.
static read_result read_chunk(int fd, size_t wanted, std::string *out,
                              int timeout_ms)
{
  char buffer[READ_CHUNK];
  size_t count = 0;
  const read_result result =
      read_into(fd, buffer, wanted < sizeof buffer ? wanted : sizeof buffer,
                timeout_ms, &count);
  if (result == read_result::ok) out->append(buffer, count);
  return result;
}

read_result read_reply_frame(int fd, std::string *payload, int timeout_ms)
{
  payload->clear();
  std::string header;
  while (header.size() < FRAME_HEADER_SIZE) {
    const read_result result =
        read_chunk(fd, FRAME_HEADER_SIZE - header.size(), &header, timeout_ms);
    if (result != read_result::ok) {
      *payload = header;  // what came of an incomplete header
      return result;
    }
  }
  const auto *bytes = reinterpret_cast<const unsigned char *>(header.data());
  const size_t length = decode_frame_length(bytes);
  while (payload->size() < length) {
    const read_result result =
        read_chunk(fd, length - payload->size(), payload, timeout_ms);
    if (result != read_result::ok) return result;
  }
  return read_result::ok;
}

read_result exchange(const std::string &socket_path, std::string_view request,
                     std::string *reply, int timeout_ms)
{
  reply->clear();
  const int fd = connect_to_daemon(socket_path);
  if (fd < 0) return read_result::error;
  read_result result = read_result::error;
  if (write_all(fd, encode_request_frame(request)))
    result = read_reply_frame(fd, reply, timeout_ms);
  close(fd);
  return result;
}

// Fills all len bytes of into; *filled counts what came when it stops early.
static read_result read_exactly(int fd, char *into, size_t len, int timeout_ms,
                                size_t *filled)
{
  *filled = 0;
  while (*filled < len) {
    size_t count = 0;
    const read_result result =
        read_into(fd, into + *filled, len - *filled, timeout_ms, &count);
    if (result != read_result::ok) return result;
    *filled += count;
  }
  return read_result::ok;
}

static frame_status status_of(read_result result)
{
  switch (result) {
    case read_result::ok:
      return frame_status::ok;
    case read_result::closed:
      return frame_status::cut_short;
    case read_result::timed_out:
      return frame_status::timed_out;
    case read_result::error:
      break;
  }
  return frame_status::error;
}

frame_status read_owned_frame(int fd, size_t max_payload, int timeout_ms,
                              owned_frame *frame)
{
  frame->data.reset();
  frame->len = 0;
  unsigned char header[FRAME_HEADER_SIZE];
  size_t filled = 0;
  read_result result = read_exactly(fd, reinterpret_cast<char *>(header),
                                    FRAME_HEADER_SIZE, timeout_ms, &filled);
  if (result == read_result::closed && filled == 0) return frame_status::end;
  if (result != read_result::ok) {
    frame->len = filled;
    return status_of(result);
  }
  const size_t length = decode_frame_length(header);
  frame->len = length;
  if (length > max_payload) return frame_status::too_large;

  auto *bytes = static_cast<char *>(malloc(length + 1));
  if (bytes == nullptr) return frame_status::no_memory;
  frame->data.reset(bytes);
  result = read_exactly(fd, bytes, length, timeout_ms, &filled);
  bytes[filled] = '\0';
  if (result != read_result::ok) {
    frame->len = filled;
    return status_of(result);
  }
  return frame_status::ok;
}
