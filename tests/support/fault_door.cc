#include "support/fault_door.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/daemon_process.h"
#include "wire/frames.h"

// How long the door's own connect may take before its queue counts as full.
static constexpr int QUEUE_FULL_MS = 300;
static constexpr int BACKLOG = 64;

static sockaddr_in loopback(int port)
{
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

// A socket bound to 127.0.0.1:port (0: any free port), not listening.
static int bound_socket(int port)
{
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The door's closed connections linger in TIME_WAIT on its port.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = loopback(port);
  if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) !=
      0) {
    close(fd);
    return -1;
  }
  return fd;
}

fault_door::fault_door()
{
  if (pipe2(wake_, O_CLOEXEC) != 0) return;
  listener_ = bound_socket(0);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (listener_ < 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) !=
          0 ||
      listen(listener_, BACKLOG) != 0)
    return;
  port_ = ntohs(address.sin_port);
  is_listening_ = true;
  authority_ = "127.0.0.1:" + std::to_string(port_);
  start();
}

fault_door::~fault_door()
{
  stop();
  drop_connections();
  if (listener_ >= 0) close(listener_);
  for (const int fd : wake_)
    if (fd >= 0) close(fd);
}

void fault_door::start()
{
  thread_ = std::thread([this] { serve(); });
}

void fault_door::stop()
{
  if (!thread_.joinable()) return;
  if (write(wake_[1], "x", 1) != 1) return;
  thread_.join();
  char byte;
  if (read(wake_[0], &byte, 1) != 1) return;
}

bool fault_door::forward_to(int port) { return change(fault::none, port); }

bool fault_door::show(fault f) { return change(f, target_port_); }

bool fault_door::change(fault f, int port)
{
  if (authority_.empty()) return false;
  stop();
  drop_connections();
  fault_ = f;
  target_port_ = port;
  bool ok = true;
  if (f == fault::refuse && is_listening_) {
    // A listening socket cannot stop listening: a new one takes the port.
    close(listener_);
    listener_ = bound_socket(port_);
    is_listening_ = false;
    ok = listener_ >= 0;
  } else if (f != fault::refuse) {
    // listen() again sets the backlog of a socket that listens already.
    is_listening_ =
        listen(listener_, f == fault::full_queue ? 0 : BACKLOG) == 0;
    ok = is_listening_ && (f != fault::full_queue || fill_queue());
  }
  start();
  return ok;
}

// Connects to the door until a connect gets no answer: the accept queue is
// full from then on, and the kernel drops every further SYN.
bool fault_door::fill_queue()
{
  const sockaddr_in address = loopback(port_);
  for (int i = 0; i < 8; i++) {
    const int fd =
        socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    held_.push_back(fd);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address),
                sizeof address) == 0)
      continue;
    if (errno != EINPROGRESS) return false;
    pollfd done{fd, POLLOUT, 0};
    if (poll(&done, 1, QUEUE_FULL_MS) == 0) return true;
  }
  return false;
}

void fault_door::drop_connections()
{
  for (const forwarded &pair : pairs_) {
    close(pair.ends[0]);
    close(pair.ends[1]);
  }
  pairs_.clear();
  open_targets_ = 0;
  for (const int fd : held_) close(fd);
  held_.clear();
  if (!is_listening_) return;
  // What waits in the queue (the door's own connects among them) goes too.
  const int flags = fcntl(listener_, F_GETFL);
  fcntl(listener_, F_SETFL, flags | O_NONBLOCK);
  for (int fd; (fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
    close(fd);
  fcntl(listener_, F_SETFL, flags);
}

void fault_door::accept_one()
{
  const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  if (fault_ == fault::silent) {
    held_.push_back(fd);
    return;
  }
  const int target = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(target_port_);
  if (target < 0 ||
      connect(target, reinterpret_cast<const sockaddr *>(&address),
              sizeof address) != 0) {
    if (target >= 0) close(target);
    close(fd);
    return;
  }
  pairs_.push_back({{fd, target}, {true, true}});
}

// Passes what arrived on pair->ends[from] to the other end; its end of file
// as a half-close. False once both directions have ended.
bool fault_door::pass_on(forwarded *pair, int from)
{
  char buffer[65536];
  const ssize_t count = read(pair->ends[from], buffer, sizeof buffer);
  const int to = pair->ends[1 - from];
  if (count > 0 &&
      write_all(to, std::string_view(buffer, static_cast<size_t>(count))))
    return true;
  if (count < 0 && errno == EINTR) return true;
  pair->open[from] = false;
  if (count == 0) {
    shutdown(to, SHUT_WR);
    return pair->open[1 - from];
  }
  return false;  // a reset, or a write that failed: the pair goes
}

void fault_door::serve()
{
  for (;;) {
    std::vector<pollfd> watched{{wake_[0], POLLIN, 0}};
    const bool accepting = is_listening_ && fault_ != fault::full_queue;
    if (accepting) watched.push_back({listener_, POLLIN, 0});
    const size_t first_pair = watched.size();
    // A direction that has ended is not watched (a negative descriptor
    // is left out), or its hang-up would be reported on every pass.
    for (const forwarded &pair : pairs_)
      for (int i = 0; i < 2; i++)
        watched.push_back({pair.open[i] ? pair.ends[i] : -1, POLLIN, 0});
    if (poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[0].revents != 0) return;
    // Later pairs first, so that dropping one leaves the indexes of the
    // pairs still to look at as they were.
    for (size_t p = pairs_.size(); p-- > 0;) {
      bool alive = true;
      for (int i = 0; i < 2 && alive; i++)
        if (watched[first_pair + 2 * p + i].revents != 0)
          alive = pass_on(&pairs_[p], i);
      if (!alive) {
        close(pairs_[p].ends[0]);
        close(pairs_[p].ends[1]);
        pairs_.erase(pairs_.begin() + static_cast<long>(p));
      }
    }
    if (accepting && watched[1].revents != 0) accept_one();
    int open_targets = 0;
    for (const forwarded &pair : pairs_)
      if (pair.open[1]) open_targets++;
    open_targets_ = open_targets;
  }
}

bool fault_door::wait_for_targets_to_close(int timeout_ms) const
{
  return poll_until(timeout_ms, [this] { return open_targets_ == 0; });
}
