// A client connection as the daemon's accept leaves it: zeroed, on the
// non-blocking end of a fresh socketpair, entered in conn_table. close_client
// releases it; *peer is the client's end, for the test to read and close.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "common/client_conn.h"
#include "common/limits.h"
#include "loop/event_loop.h"

// Null (with a failure, nothing left open) when it cannot be made.
inline client_conn *new_test_client(int *peer)
{
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    ADD_FAILURE() << "socketpair failed";
    return nullptr;
  }
  auto *conn = static_cast<client_conn *>(calloc(1, sizeof(client_conn)));
  if (pair[0] >= FD_TABLE_SIZE || conn == nullptr ||
      fcntl(pair[0], F_SETFL, O_NONBLOCK) != 0) {
    ADD_FAILURE() << "no test client on fd " << pair[0];
    free(conn);
    close(pair[0]);
    close(pair[1]);
    return nullptr;
  }
  conn->fd = pair[0];
  conn_table[pair[0]] = conn;
  *peer = pair[1];
  return conn;
}
