// Who may use the daemon: its own user and root, nobody else, whatever the
// socket file's mode says.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "support/daemon_process.h"
#include "support/run_as_nobody.h"

namespace {

// Exit codes of the child that connects as another user.
enum : int { REFUSED = 0, NO_CONNECT = 3, ANSWERED = 4 };

// Sends request on fd (nothing when it is empty) and tells whether the
// daemon closed without a reply.
int ask(int fd, const std::string &request)
{
  if (!request.empty()) write_all(fd, encode_request_frame(request));
  std::string reply;
  const read_result result = read_reply_frame(fd, &reply, TEST_TIMEOUT_MS);
  return result == read_result::closed && reply.empty() ? REFUSED : ANSWERED;
}

int connect_as_other_user(const std::string &socket_path,
                          const std::string &request)
{
  const int fd = connect_to_daemon(socket_path);
  if (fd < 0) return NO_CONNECT;
  return ask(fd, request);
}

TEST(PeerTest, OnlyOwnUserAndRootAreServed)
{
  if (geteuid() != 0) GTEST_SKIP() << "changing to another uid needs root";
  daemon_process daemon;
  ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
  // Open the way for everybody, so that only the peer check stands.
  ASSERT_EQ(chmod(daemon.home().c_str(), 0755), 0);
  ASSERT_EQ(chmod(daemon.socket_path().c_str(), 0666), 0);

  EXPECT_EQ(run_as_nobody([&] {
              return connect_as_other_user(daemon.socket_path(), "null");
            }),
            REFUSED);
  ASSERT_TRUE(daemon.wait_for_stderr("[WARN]", TEST_TIMEOUT_MS));
  std::string err = daemon.stderr_text();
  EXPECT_NE(err.find("uid 65534"), std::string::npos) << err;
  // Refused before its request is parsed: no parse of its "null".
  EXPECT_EQ(err.find("[ERR]"), std::string::npos) << err;
  // One that sends nothing is refused at once too; it holds no place.
  EXPECT_EQ(run_as_nobody([&] {
              return connect_as_other_user(daemon.socket_path(), "");
            }),
            REFUSED);
  // A connection root made is served, whoever writes on it: here the
  // request is there when the daemon accepts, and its sender is nobody.
  ASSERT_EQ(kill(daemon.pid(), SIGSTOP), 0);
  const int handed = connect_to_daemon(daemon.socket_path());
  ASSERT_GE(handed, 0);
  EXPECT_EQ(run_as_nobody([&] {
              return write_all(handed,
                               encode_request_frame(R"({"list_models":true})"))
                         ? 0
                         : 1;
            }),
            0);
  ASSERT_EQ(kill(daemon.pid(), SIGCONT), 0);
  EXPECT_EQ(ask(handed, ""), ANSWERED);
  close(handed);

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
