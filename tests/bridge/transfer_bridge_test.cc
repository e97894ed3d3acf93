// The transfer bridge on the real loop and deadline list, against a fake
// multi handle: this file defines the few libcurl functions the bridge calls
// (they take the place of libcurl's own in this program), so each test
// decides what "libcurl" does with an action and how many bytes a transfer
// has moved. Real sockets give the readiness: a socket pair's end is always
// writable, and reads end of file once its peer is closed.
#include "loop/transfer_bridge.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/state.h"
#include "loop/deadlines.h"
#include "loop/event_loop.h"

namespace {

// What the fake multi handle saw and what it answers.
struct fake_multi {
  int out_actions = 0;      // socket actions with CURL_CSELECT_OUT alone
  int error_actions = 0;    // socket actions with CURL_CSELECT_ERR
  int in_actions = 0;       // socket actions with CURL_CSELECT_IN
  int timeout_actions = 0;  // CURL_SOCKET_TIMEOUT actions
  int moving_actions = 0;   // this many socket actions move a byte each
  int timeouts_asked = 0;   // this many timeout actions ask for another
  curl_off_t moved = 0;     // the transfer's bytes sent and received
  curl_socket_t active = CURL_SOCKET_BAD;
  void *private_data = nullptr;
  std::map<curl_socket_t, void *> assigned;
  std::vector<CURL *> removed;
};

fake_multi fake;
int engine_tag;
CURLM *const ENGINE = &engine_tag;
int easy_tag;
CURL *const EASY = &easy_tag;

}  // namespace

extern "C" {

CURLMcode curl_multi_socket_action(CURLM *, curl_socket_t s, int bits, int *)
{
  if (s == CURL_SOCKET_TIMEOUT) {
    fake.timeout_actions++;
    if (fake.timeouts_asked > 0) {
      fake.timeouts_asked--;
      on_transfer_timer(ENGINE, 0, nullptr);
    }
    return CURLM_OK;
  }
  if (bits & CURL_CSELECT_ERR) fake.error_actions++;
  if (bits & CURL_CSELECT_IN) fake.in_actions++;
  if (bits == CURL_CSELECT_OUT) fake.out_actions++;
  if (fake.moving_actions > 0) {
    fake.moving_actions--;
    fake.moved++;
  }
  return CURLM_OK;
}

CURLcode curl_easy_getinfo(CURL *, CURLINFO info, ...)
{
  va_list args;
  va_start(args, info);
  switch (info) {
    case CURLINFO_SIZE_UPLOAD_T:
      *va_arg(args, curl_off_t *) = fake.moved;
      break;
    case CURLINFO_SIZE_DOWNLOAD_T:
      *va_arg(args, curl_off_t *) = 0;
      break;
    case CURLINFO_PRIVATE:
      *va_arg(args, void **) = fake.private_data;
      break;
    case CURLINFO_ACTIVESOCKET:
      *va_arg(args, curl_socket_t *) = fake.active;
      break;
    default:
      break;
  }
  va_end(args);
  return CURLE_OK;
}

CURLMsg *curl_multi_info_read(CURLM *, int *left)
{
  *left = 0;
  return nullptr;
}

CURLMcode curl_multi_add_handle(CURLM *, CURL *)
{
  // As libcurl does: the new transfer wants the timeout action at once.
  on_transfer_timer(ENGINE, 0, nullptr);
  return CURLM_OK;
}

CURLMcode curl_multi_remove_handle(CURLM *, CURL *easy)
{
  fake.removed.push_back(easy);
  return CURLM_OK;
}

CURLMcode curl_multi_setopt(CURLM *, CURLMoption, ...) { return CURLM_OK; }

CURLMcode curl_multi_assign(CURLM *, curl_socket_t s, void *record)
{
  fake.assigned[s] = record;
  return CURLM_OK;
}

}  // extern "C"

namespace {

struct ending {
  int count = 0;
  CURLcode result = CURLE_OK;
  std::string failure;
};
ending ended;

void on_done(void *, CURLcode result, const char *failure)
{
  ended.count++;
  ended.result = result;
  ended.failure = failure != nullptr ? failure : "";
}

transfer_owner owner{on_done, nullptr};

// libcurl asks the bridge to watch s as it would from inside an action; as
// libcurl does, it forgets its record of s when it lets s go.
void libcurl_asks(curl_socket_t s, int what)
{
  on_transfer_socket(EASY, s, what, nullptr, fake.assigned[s]);
  if (what == CURL_POLL_REMOVE) fake.assigned.erase(s);
}

// Whether fd is in the process's epoll set, as the kernel lists it.
bool in_epoll_set(int fd)
{
  std::error_code error;
  for (const auto &entry :
       std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code link_error;
    const auto target = std::filesystem::read_symlink(entry.path(), link_error);
    if (link_error || target.string() != "anon_inode:[eventpoll]") continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      int watched = -1;
      if (sscanf(line.c_str(), "tfd: %d", &watched) == 1 && watched == fd)
        return true;
    }
  }
  return false;
}

// Runs the loop for ms milliseconds of quiet at most.
void run_for(int64_t ms)
{
  deadline stop;
  stop.on_due = [](deadline *) { stop_requested = 1; };
  arm_deadline(&stop, ms);
  run_event_loop(nullptr);
  disarm_deadline(&stop);
  stop_requested = 0;
}

class TransferBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    fake = {};
    ended = {};
    fake.private_data = &owner;
    stop_requested = 0;
    ASSERT_TRUE(open_event_loop());
    ASSERT_TRUE(open_deadlines());
    open_transfer_bridge(ENGINE);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
    fake.active = pair_[0];
  }

  void TearDown() override
  {
    libcurl_asks(pair_[0], CURL_POLL_REMOVE);
    close_transfer_bridge();
    close_deadlines();
    close_event_loop();
    close(pair_[0]);
    if (pair_[1] >= 0) close(pair_[1]);
  }

  int pair_[2] = {-1, -1};
};

// libcurl wants to write, is told it can, and moves nothing (an HTTP/2
// stream whose window the peer keeps shut): output stops being watched, or
// the loop would spin on the ever-writable socket. A timeout watches it
// again.
TEST_F(TransferBridgeTest, OutputThatMovesNothingIsMutedUntilATimeout)
{
  fake.moving_actions = 3;
  libcurl_asks(pair_[0], CURL_POLL_OUT);
  run_for(100);
  // Three writes that moved, one that did not; then quiet.
  EXPECT_EQ(fake.out_actions, 4);

  on_transfer_timer(ENGINE, 1, nullptr);
  run_for(100);
  EXPECT_EQ(fake.timeout_actions, 1);
  EXPECT_EQ(fake.out_actions, 5);
  EXPECT_EQ(ended.count, 0);
}

// A failed connection that libcurl keeps watching while nothing moves is
// given up, or its hang-up would wake the loop for ever; one that still
// moves bytes is handed the error again.
TEST_F(TransferBridgeTest, StuckConnectionEndsItsTransferOnce)
{
  struct row {
    int moving_actions;
    int error_actions;  // handed to libcurl before the bridge gives up
  };
  for (const row &r : {row{0, 1}, row{3, 4}}) {
    SCOPED_TRACE(r.moving_actions);
    TearDown();
    SetUp();
    fake.moving_actions = r.moving_actions;
    libcurl_asks(pair_[0], CURL_POLL_IN);
    close(pair_[1]);
    pair_[1] = -1;
    run_for(100);
    EXPECT_EQ(fake.error_actions, r.error_actions);
    EXPECT_EQ(ended.count, 1);
    EXPECT_EQ(ended.result, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(ended.failure,
              "the provider connection failed and the transfer made no "
              "progress");
    EXPECT_EQ(fake.removed, std::vector<CURL *>{EASY});
  }
}

// A socket the loop cannot watch ends its transfer when libcurl has
// returned, unless the transfer was aborted first.
TEST_F(TransferBridgeTest, UnwatchableSocketEndsItsTransferUnlessAborted)
{
  for (const bool is_aborted : {false, true}) {
    SCOPED_TRACE(is_aborted);
    TearDown();
    SetUp();
    const int closed = dup(pair_[1]);
    ASSERT_GE(closed, 0);
    close(closed);
    libcurl_asks(closed, CURL_POLL_IN);
    if (is_aborted) abort_transfer(EASY);
    check_transfers();
    EXPECT_EQ(ended.count, is_aborted ? 0 : 1);
    if (!is_aborted) {
      EXPECT_EQ(ended.failure, "the provider connection could not be watched");
    }
    EXPECT_EQ(fake.removed, std::vector<CURL *>{EASY});
    libcurl_asks(closed, CURL_POLL_REMOVE);
  }
}

// libcurl asks for its timeout action at once from inside the bridge's call:
// it runs as that call returns, not through the timer; one that keeps asking
// is run a few times, then left to the next pass of the loop.
TEST_F(TransferBridgeTest, TimeoutAskedForAtOnceRunsAsTheCallReturns)
{
  struct row {
    int timeouts_asked;
    int actions_at_once;  // the kick and those run as start_transfer returns
  };
  for (const row &r : {row{1, 2}, row{10, 5}}) {
    SCOPED_TRACE(r.timeouts_asked);
    TearDown();
    SetUp();
    fake.timeouts_asked = r.timeouts_asked;
    ASSERT_TRUE(start_transfer(EASY));
    EXPECT_EQ(fake.timeout_actions, r.actions_at_once);
    run_for(100);
    EXPECT_EQ(fake.timeout_actions, r.timeouts_asked + 1);
  }
}

}  // namespace

namespace {

// A provider connection's socket, opened through the bridge as libcurl opens
// one, connected to a peer the test holds.
struct connection_pair {
  int listener = -1;
  int s = -1;
  int peer = -1;
  connection_pair()
  {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name: nothing to clean up.
    snprintf(address.sun_path + 1, sizeof address.sun_path - 1,
             "veltod-bridge-%d", getpid());
    const auto length = static_cast<socklen_t>(sizeof address);
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 ||
        bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        listen(listener, 1) != 0)
      return;
    curl_sockaddr opening{};
    opening.family = AF_UNIX;
    opening.socktype = SOCK_STREAM;
    s = on_transfer_open_socket(nullptr, CURLSOCKTYPE_IPCXN, &opening);
    if (s < 0 ||
        connect(s, reinterpret_cast<sockaddr *>(&address), length) != 0)
      return;
    peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~connection_pair()
  {
    if (peer >= 0) close(peer);
    if (s >= 0) close(s);
    if (listener >= 0) close(listener);
  }
  connection_pair(const connection_pair &) = delete;
  connection_pair &operator=(const connection_pair &) = delete;
};

// The transfer's request goes out on its connection, as libcurl tells the
// bridge once the connection is set up.
void request_goes_out() { on_transfer_prereq(&owner, nullptr, nullptr, 0, 0); }

}  // namespace

// Between transfers libcurl lets a connection's socket go; it stays watched
// so that the next transfer costs no epoll_ctl. Should the idle connection
// stir meanwhile, libcurl is not called (no transfer wants the socket) and it
// stops being watched, rather than waking every pass; the next transfer
// watches it again and gets what arrived. Its close forgets it.
TEST_F(TransferBridgeTest, IdleConnectionStaysWatchedUntilItStirs)
{
  connection_pair connection;
  ASSERT_GE(connection.peer, 0) << "no connected socket";
  const int s = connection.s;

  request_goes_out();
  libcurl_asks(s, CURL_POLL_IN);
  EXPECT_TRUE(in_epoll_set(s));
  libcurl_asks(s, CURL_POLL_REMOVE);
  EXPECT_TRUE(in_epoll_set(s));
  run_for(50);

  ASSERT_EQ(write(connection.peer, "x", 1), 1);
  run_for(100);
  EXPECT_EQ(fake.in_actions, 0);
  EXPECT_FALSE(in_epoll_set(s));

  libcurl_asks(s, CURL_POLL_IN);
  EXPECT_TRUE(in_epoll_set(s));
  run_for(100);
  EXPECT_GE(fake.in_actions, 1);

  libcurl_asks(s, CURL_POLL_REMOVE);
  EXPECT_EQ(on_transfer_close_socket(nullptr, s), 0);
  connection.s = -1;
  EXPECT_FALSE(in_epoll_set(s));
  EXPECT_EQ(ended.count, 0);
}

// libcurl closes a socket of a connection still being set up (an attempt
// that timed out) without calling on_transfer_close_socket, sometimes
// before its CURL_POLL_REMOVE; and should it ever close a parked one so, the
// kernel hands the number out again. Neither may leave the bridge holding
// the number: the next socket under it, which never carries a request, is
// let go at its CURL_POLL_REMOVE like any other, and another owner can watch
// the number.
TEST_F(TransferBridgeTest, SocketClosedWithoutAWordLeavesNothingBehind)
{
  struct row {
    const char *name;
    bool carried_request;  // parked before its silent close
  };
  for (const row &r :
       {row{"AttemptGivenUp", false}, row{"ParkedConnectionClosed", true}}) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    int s = -1;
    {
      connection_pair connection;
      ASSERT_GE(connection.peer, 0) << "no connected socket";
      s = connection.s;
      if (r.carried_request) request_goes_out();
      libcurl_asks(s, CURL_POLL_OUT);
      if (r.carried_request) libcurl_asks(s, CURL_POLL_REMOVE);
      // Closed by libcurl itself (the pair's destructor), the number free.
    }
    if (!r.carried_request) libcurl_asks(s, CURL_POLL_REMOVE);
    EXPECT_FALSE(in_epoll_set(s));

    // A new transfer, whose connection is being set up, gets the number.
    fake.private_data = &owner;
    owner.clock.has_connection = false;
    connection_pair next;
    ASSERT_EQ(next.s, s) << "the number was not handed out again";
    libcurl_asks(s, CURL_POLL_OUT);
    EXPECT_TRUE(in_epoll_set(s));
    libcurl_asks(s, CURL_POLL_REMOVE);
    EXPECT_FALSE(in_epoll_set(s)) << "an attempt's socket was kept watched";
    EXPECT_EQ(on_transfer_close_socket(nullptr, s), 0);
    next.s = -1;
    EXPECT_EQ(ended.count, 0);
  }
}
