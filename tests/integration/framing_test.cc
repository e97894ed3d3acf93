// The request frame as the real daemon reads it: assembly across writes, the
// size limit and the payloads it refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"

namespace {

std::string header(uint32_t length) { return encode_frame_header(length); }

// A payload that is not JSON: the parse-error line proves that the whole
// payload was read, since parsing starts only after its last byte.
std::string unparsable_payload(uint32_t length)
{
  return std::string(length, 'x');
}

struct frame_case {
  const char *name;
  std::vector<std::string> writes;  // sent one by one, with a pause between
  const char *debug_line;           // expected on standard error, or null
};

// Every case ends the same way: the daemon hangs up without a reply byte.
// The literal null is refused with words of its own, so that line appears
// only when exactly "null" was assembled.
const frame_case frame_cases[] = {
    {"HeaderInSingleBytes",
     {std::string(1, '\0'), std::string(1, '\0'), std::string(1, '\0'),
      std::string(1, '\x04'), "null"},
     "[ERR] JSON parse error: the literal null is no request\n"},
    {"PayloadSplitAcrossWrites",
     {header(4), "n", "ul", "l"},
     "[ERR] JSON parse error: the literal null is no request\n"},
    {"ExactlyTheLimitIsRead",
     {header(10485760), unparsable_payload(10485760)},
     "[ERR] JSON parse error: "},
    // Nothing of the payload is sent: the daemon must not wait for it.
    {"OneByteOverTheLimitClosedAtOnce", {header(10485761)}, nullptr},
    {"InvalidJson", {header(5), "{\"a\":"}, "[ERR] JSON parse error: "},
    {"LiteralNull",
     {header(4), "null"},
     "[ERR] JSON parse error: the literal null is no request\n"},
    // The client keeps its side open: the empty payload is parsed at once.
    {"ZeroLengthClosedAtOnce", {header(0)}, "[ERR] JSON parse error: "},
};

TEST(FramingTest, RefusedFramesCloseWithoutReply)
{
  for (const frame_case &c : frame_cases) {
    SCOPED_TRACE(c.name);
    daemon_process daemon;
    ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
    const int fd = connect_to_daemon(daemon.socket_path());
    ASSERT_GE(fd, 0);
    for (const std::string &chunk : c.writes) {
      ASSERT_TRUE(write_all(fd, chunk));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string reply;
    EXPECT_EQ(read_reply_frame(fd, &reply, TEST_TIMEOUT_MS),
              read_result::closed);
    EXPECT_EQ(reply, "");
    close(fd);

    EXPECT_TRUE(
        daemon.wait_for_stderr("[DEBUG] Cleaning fd=", TEST_TIMEOUT_MS));
    const std::string err = daemon.stderr_text();
    if (c.debug_line != nullptr) {
      EXPECT_NE(err.find(c.debug_line), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("[ERR]"), std::string::npos) << err;
    }
    EXPECT_EQ(daemon.stop(), 0);
  }
}

// Clients that give up half-way cost their own connection and nothing else.
TEST(FramingTest, ClientsHangingUpEarlyLeaveTheDaemonServing)
{
  daemon_process daemon;
  ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
  const std::vector<std::string> abandoned = {
      header(8).substr(0, 2),  // inside the header
      header(8) + "{\"a\"",    // inside the payload
      header(4) + "null",      // a whole request, reply not awaited
  };
  for (const std::string &sent : abandoned) {
    const int fd = connect_to_daemon(daemon.socket_path());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(fd, sent));
    close(fd);
  }
  std::string reply;
  EXPECT_EQ(daemon.request("null", &reply, TEST_TIMEOUT_MS),
            read_result::closed);
  EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
