// The owner of a loopback TCP peer's socket, asked of the real kernel both
// ways: its socket diagnostics and the /proc tables. The peer here is a
// socket of a process of another user when the test runs as root.
#include "lifecycle/tcp_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/run_as_nobody.h"

namespace {

// A listener on the loopback of family, its port in *port.
int loopback_listener(int family, uint16_t *port)
{
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage address{};
  socklen_t len;
  if (family == AF_INET) {
    auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *v4;
  } else {
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    len = sizeof *v6;
  }
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), len) != 0 ||
      listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&address), &len) != 0)
    return -1;
  *port = ntohs(family == AF_INET
                    ? reinterpret_cast<sockaddr_in *>(&address)->sin_port
                    : reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port);
  return fd;
}

int connect_loopback(int family, uint16_t port)
{
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage address{};
  socklen_t len;
  if (family == AF_INET) {
    auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else {
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  }
  return connect(fd, reinterpret_cast<sockaddr *>(&address), len) == 0 ? fd
                                                                       : -1;
}

TEST(TcpPeerTest, BothWaysNameTheOwnerOfThePeersSocket)
{
  using lookup = bool (*)(int, uid_t *);
  const lookup ways[] = {peer_uid_by_sock_diag, peer_uid_by_proc_table,
                         loopback_peer_uid};
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    uint16_t port = 0;
    const int listener = loopback_listener(family, &port);
    ASSERT_GE(listener, 0);
    // The peer's own process: this one, then (as root) one of nobody's.
    const int mine = connect_loopback(family, port);
    ASSERT_GE(mine, 0);
    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    for (const lookup way : ways) {
      uid_t uid = 12345;
      EXPECT_TRUE(way(accepted, &uid));
      EXPECT_EQ(uid, getuid());
    }
    if (getuid() == 0) {
      // ready: the child is connected; done: the parent has looked.
      int ready[2];
      int done[2];
      ASSERT_EQ(pipe(ready), 0);
      ASSERT_EQ(pipe(done), 0);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        close(ready[0]);
        close(done[1]);
        _exit(run_as_nobody([&] {
          const int theirs = connect_loopback(family, port);
          char byte = 0;
          if (theirs < 0 || write(ready[1], "x", 1) != 1) return 1;
          return read(done[0], &byte, 1) >= 0 ? 0 : 1;
        }));
      }
      close(ready[1]);
      close(done[0]);
      char byte = 0;
      ASSERT_EQ(read(ready[0], &byte, 1), 1);
      const int theirs = accept(listener, nullptr, nullptr);
      ASSERT_GE(theirs, 0);
      for (const lookup way : ways) {
        uid_t uid = 0;
        EXPECT_TRUE(way(theirs, &uid));
        EXPECT_EQ(uid, NOBODY_ID);
      }
      close(done[1]);
      close(ready[0]);
      int status = 0;
      waitpid(child, &status, 0);
      EXPECT_EQ(status, 0);
      close(theirs);
    }
    close(accepted);
    close(mine);
    close(listener);
  }
}

}  // namespace
