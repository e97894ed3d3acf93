#include "support/scripted_daemon.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "support/daemon_process.h"
#include "wire/frames.h"

std::string frame_of(const std::string &payload)
{
  return encode_request_frame(payload);
}

scripted_daemon::scripted_daemon(std::vector<scripted_step> steps)
    : steps_(std::move(steps))
{
  if (dir_.path().empty()) return;
  const std::string path = dir_.path() + "/daemon.sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return;
  memcpy(address.sun_path, path.c_str(), path.size());
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 ||
      bind(listen_fd_, reinterpret_cast<const sockaddr *>(&address),
           sizeof address) != 0 ||
      listen(listen_fd_, 1) != 0)
    return;
  socket_path_ = path;
  thread_ = std::thread([this] { serve(); });
}

scripted_daemon::~scripted_daemon()
{
  join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

void scripted_daemon::join()
{
  if (thread_.joinable()) thread_.join();
}

std::string scripted_daemon::request()
{
  join();
  return request_;
}

bool scripted_daemon::waited_in_vain()
{
  join();
  return waited_in_vain_;
}

void scripted_daemon::serve()
{
  // A client that never comes must not hold the test forever.
  pollfd watch{listen_fd_, POLLIN, 0};
  if (poll(&watch, 1, TEST_TIMEOUT_MS) != 1) return;
  const int fd = accept(listen_fd_, nullptr, nullptr);
  if (fd < 0) return;
  read_reply_frame(fd, &request_, TEST_TIMEOUT_MS);
  for (const scripted_step &step : steps_) {
    if (step.before && !poll_until(TEST_TIMEOUT_MS, step.before))
      waited_in_vain_ = true;
    if (!write_all(fd, step.bytes)) break;
  }
  close(fd);
}
