/*
 * Reserves a kernel-chosen loopback port in the constructor and gives it up in the destructor.
 */
#include "support/closed_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

closed_port::closed_port()
{
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // address still has port 0, so the kernel picks a free port and getsockname reads back which
  // one.
  if (bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) == 0)
    authority_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

closed_port::~closed_port()
{
  if (fd_ >= 0) close(fd_);
}
