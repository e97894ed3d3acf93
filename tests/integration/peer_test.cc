// Who may use the daemon: its own user and root, nobody else, whatever the
// socket file's mode says.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/daemon_process.h"
#include "support/run_as_nobody.h"

namespace {

// Exit codes of the child that connects as another user.
enum : int { REFUSED = 0, NO_CONNECT = 3, ANSWERED = 4 };

int connect_as_other_user(const std::string &socket_path)
{
  const int fd = connect_to_daemon(socket_path);
  if (fd < 0) return NO_CONNECT;
  std::string reply;
  write_all(fd, encode_request_frame("null"));
  const read_result result = read_reply_frame(fd, &reply, TEST_TIMEOUT_MS);
  return result == read_result::closed && reply.empty() ? REFUSED : ANSWERED;
}

TEST(PeerTest, OnlyOwnUserAndRootAreServed)
{
  if (geteuid() != 0) GTEST_SKIP() << "changing to another uid needs root";
  daemon_process daemon;
  ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
  // Open the way for everybody, so that only the peer check stands.
  ASSERT_EQ(chmod(daemon.home().c_str(), 0755), 0);
  ASSERT_EQ(chmod(daemon.socket_path().c_str(), 0666), 0);

  EXPECT_EQ(run_as_nobody(
                [&] { return connect_as_other_user(daemon.socket_path()); }),
            REFUSED);
  ASSERT_TRUE(daemon.wait_for_stderr("[WARN]", TEST_TIMEOUT_MS));
  std::string err = daemon.stderr_text();
  EXPECT_NE(err.find("uid 65534"), std::string::npos) << err;
  // Refused before a byte was read: no parse of its "null".
  EXPECT_EQ(err.find("[ERR]"), std::string::npos) << err;

  // Root (the test itself) is served: its request is read and parsed.
  std::string reply;
  EXPECT_EQ(daemon.request("null", &reply, TEST_TIMEOUT_MS),
            read_result::closed);
  err = daemon.stderr_text();
  EXPECT_NE(err.find("connected as user 'root'"), std::string::npos) << err;
  EXPECT_NE(err.find("[ERR] JSON parse error: the literal null is no request"),
            std::string::npos)
      << err;
  EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
