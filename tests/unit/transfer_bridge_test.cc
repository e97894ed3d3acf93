// The engine's socket and timer callbacks against a real epoll instance and
// a real timer descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "common/state.h"
#include "loop/event_loop.h"
#include "loop/transfer_bridge.h"

namespace {

TEST(TransferInterestTest, WatchesOnlyTheDirectionsAsked)
{
  struct interest_case {
    const char *name;
    int what;
    uint32_t events;
  };
  const interest_case cases[] = {
      {"In", CURL_POLL_IN, EPOLLIN},
      {"Out", CURL_POLL_OUT, EPOLLOUT},
      {"InOut", CURL_POLL_INOUT, EPOLLIN | EPOLLOUT},
      {"None", CURL_POLL_NONE, 0},
  };
  for (const interest_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transfer_interest(c.what), c.events);
  }
}

class TransferBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(epoll_fd, 0);
    timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    ASSERT_GE(timer_fd, 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
    ASSERT_LT(pair_[0], FD_TABLE_SIZE);
  }

  void TearDown() override
  {
    transfer_socket_table[pair_[0]] = 0;
    close(pair_[0]);
    close(pair_[1]);
    close(timer_fd);
    close(epoll_fd);
    timer_fd = -1;
    epoll_fd = -1;
  }

  // Events epoll reports right now, without waiting.
  uint32_t ready_events()
  {
    epoll_event event {};
    if (epoll_wait(epoll_fd, &event, 1, 0) != 1) return 0;
    EXPECT_EQ(event.data.fd, pair_[0]);
    return event.events;
  }

  bool timer_ready_within(int timeout_ms)
  {
    pollfd watch {timer_fd, POLLIN, 0};
    return poll(&watch, 1, timeout_ms) == 1;
  }

  int pair_[2] = {-1, -1};
};

// The socket is writable and has nothing to read: watched for input only,
// it must not wake the loop (the loop would otherwise spin at full CPU).
TEST_F(TransferBridgeTest, WritableSocketWatchedForInputStaysQuiet)
{
  const int s = pair_[0];
  EXPECT_EQ(on_transfer_socket(nullptr, s, CURL_POLL_IN, nullptr, nullptr), 0);
  EXPECT_EQ(transfer_socket_table[s], 1);
  EXPECT_EQ(ready_events(), 0u);

  ASSERT_EQ(write(pair_[1], "x", 1), 1);
  EXPECT_EQ(ready_events(), uint32_t{EPOLLIN});

  // Already registered: modified in place.
  on_transfer_socket(nullptr, s, CURL_POLL_OUT, nullptr, nullptr);
  EXPECT_EQ(ready_events(), uint32_t{EPOLLOUT});
  on_transfer_socket(nullptr, s, CURL_POLL_INOUT, nullptr, nullptr);
  EXPECT_EQ(ready_events(), uint32_t{EPOLLIN | EPOLLOUT});
  on_transfer_socket(nullptr, s, CURL_POLL_NONE, nullptr, nullptr);
  EXPECT_EQ(ready_events(), 0u);
  EXPECT_EQ(transfer_socket_table[s], 1);

  // Hang-up is still reported for a socket watched in no direction.
  close(pair_[1]);
  pair_[1] = -1;
  EXPECT_NE(ready_events() & EPOLLHUP, 0u);

  on_transfer_socket(nullptr, s, CURL_POLL_REMOVE, nullptr, nullptr);
  EXPECT_EQ(transfer_socket_table[s], 0);
  EXPECT_EQ(ready_events(), 0u);
}

TEST_F(TransferBridgeTest, RemovingAnUnknownSocketClearsItsEntry)
{
  transfer_socket_table[pair_[0]] = 1;
  on_transfer_socket(nullptr, pair_[0], CURL_POLL_REMOVE, nullptr, nullptr);
  EXPECT_EQ(transfer_socket_table[pair_[0]], 0);
}

TEST_F(TransferBridgeTest, SocketBeyondTheTableIsNeverWatched)
{
  // Room above the table, where the hard limit allows it.
  rlimit limit {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur <= FD_TABLE_SIZE && limit.rlim_max > FD_TABLE_SIZE) {
    limit.rlim_cur = FD_TABLE_SIZE + 1;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  const int high = fcntl(pair_[0], F_DUPFD_CLOEXEC, FD_TABLE_SIZE);
  if (high < 0) GTEST_SKIP() << "descriptor limit below " << FD_TABLE_SIZE;
  EXPECT_EQ(
      on_transfer_socket(nullptr, high, CURL_POLL_INOUT, nullptr, nullptr), 0);
  EXPECT_EQ(ready_events(), 0u);
  close(high);
}

TEST_F(TransferBridgeTest, ZeroTimeoutIsDueAtOnce)
{
  EXPECT_EQ(on_transfer_timer(nullptr, 0, nullptr), 0);
  EXPECT_TRUE(timer_ready_within(1000));
}

TEST_F(TransferBridgeTest, TimeoutSetsRelativeExpiry)
{
  on_transfer_timer(nullptr, 1500, nullptr);
  itimerspec left {};
  ASSERT_EQ(timerfd_gettime(timer_fd, &left), 0);
  EXPECT_EQ(left.it_interval.tv_sec, 0);
  EXPECT_EQ(left.it_interval.tv_nsec, 0);
  const long long left_ms =
      left.it_value.tv_sec * 1000LL + left.it_value.tv_nsec / 1000000;
  EXPECT_LE(left_ms, 1500);
  EXPECT_GT(left_ms, 1000);
}

// One timer for the engine: the later value wins, and -1 drops a pending
// expiry.
TEST_F(TransferBridgeTest, LaterTimeoutReplacesEarlierOne)
{
  on_transfer_timer(nullptr, 0, nullptr);
  on_transfer_timer(nullptr, 60000, nullptr);
  EXPECT_FALSE(timer_ready_within(50));

  on_transfer_timer(nullptr, 0, nullptr);
  on_transfer_timer(nullptr, -1, nullptr);
  EXPECT_FALSE(timer_ready_within(50));
  itimerspec left {};
  ASSERT_EQ(timerfd_gettime(timer_fd, &left), 0);
  EXPECT_EQ(left.it_value.tv_sec, 0);
  EXPECT_EQ(left.it_value.tv_nsec, 0);
}

}  // namespace
