/*
 * Listens on a loopback port, accepts on one thread and gives each connection a relay thread of
 * its own, which reads the request head, notes its first two words and then refuses it or copies
 * bytes both ways. The relays and the test share asked_ under mutex_, while relays_ needs no lock
 * because the acceptor alone adds to it and is joined before the destructor walks it. The loops
 * wait in short polls, so they notice stopping_ and no descriptor has to be closed under a thread
 * that uses it.
 */
#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int POLL_MS = 50;

int connect_local(int port)
{
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr *>(&address),
              sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_text(int fd, const char *text)
{
  return send(fd, text, strlen(text), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(strlen(text));
}

}  // namespace

connect_proxy::connect_proxy()
{
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at 0, so bind picks a free one and getsockname has to tell which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof address;
  if (listen_fd_ < 0 ||
      bind(listen_fd_, reinterpret_cast<const sockaddr *>(&address),
           sizeof address) != 0 ||
      listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&address), &len) !=
          0)
    return;
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { serve(); });
}

connect_proxy::~connect_proxy()
{
  // The order matters: the acceptor goes first because it could still add a relay, and the
  // listening socket last because serve() polls it.
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread &relay : relays_) relay.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

std::vector<std::string> connect_proxy::asked() const
{
  const std::lock_guard<std::mutex> hold(mutex_);
  return asked_;
}

void connect_proxy::serve()
{
  while (!stopping_) {
    pollfd ready{listen_fd_, POLLIN, 0};
    if (poll(&ready, 1, POLL_MS) <= 0) continue;
    const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    relays_.emplace_back([this, client] { relay(client); });
  }
}

// Reads the request head, then joins client to the target until either end
// closes.
void connect_proxy::relay(int client)
{
  std::string head;
  char buffer[16384];
  // The head may come in several pieces, so the search covers all that was read so far.
  while (head.find("\r\n\r\n") == std::string::npos && !stopping_) {
    pollfd ready{client, POLLIN, 0};
    if (poll(&ready, 1, POLL_MS) <= 0) continue;
    const ssize_t got = recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) {
      close(client);
      return;
    }
    head.append(buffer, static_cast<size_t>(got));
  }
  const std::string line = head.substr(0, head.find(' ', head.find(' ') + 1));
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    asked_.push_back(line);
  }
  constexpr const char LOCAL_CONNECT[] = "CONNECT 127.0.0.1:";
  // The -1 takes off the terminating NUL that sizeof counts, so atoi starts at the port's first
  // digit and stops at the first character that is not one.
  const int target =
      line.rfind(LOCAL_CONNECT, 0) == 0
          ? connect_local(atoi(line.c_str() + sizeof LOCAL_CONNECT - 1))
          : -1;
  if (target < 0) {
    send_text(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    close(client);
    return;
  }
  // Whatever came after the head is the tunnel's first bytes.
  const std::string early = head.substr(head.find("\r\n\r\n") + 4);
  if (!send_text(client, "HTTP/1.1 200 Connection established\r\n\r\n") ||
      send(target, early.data(), early.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(early.size())) {
    close(target);
    close(client);
    return;
  }
  pollfd ends[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
  while (!stopping_) {
    if (poll(ends, 2, POLL_MS) <= 0) continue;
    bool is_over = false;
    for (int i = 0; i < 2 && !is_over; i++) {
      // A hangup or error sets revents too; recv then returns 0 or less and ends the tunnel in
      // both directions.
      if (ends[i].revents == 0) continue;
      const ssize_t got = recv(ends[i].fd, buffer, sizeof buffer, 0);
      is_over = got <= 0 || send(ends[1 - i].fd, buffer,
                                 static_cast<size_t>(got), MSG_NOSIGNAL) != got;
    }
    if (is_over) break;
  }
  close(target);
  close(client);
}
