// A client's life against the real daemon where the order of events decides
// the outcome: events of a closed client never reach the client that gets
// its descriptor number next, and a client that half-closes after its
// request still gets its whole reply.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>

#include "client/frame_client.h"
#include "support/daemon_process.h"
#include "support/fake_provider.h"
#include "support/fake_provider_suite.h"

namespace {

class LifecycleTest : public fake_provider_suite {
 protected:
};

// One batch holds, in this order: the provider's answer for client A, a new
// client B at the listener, and A's hang-up. Writing A's reply fails and
// closes A; B is accepted; A's leftover hang-up must not close B, even if B
// was given A's descriptor number.
TEST_F(LifecycleTest, LeftoverEventOfAClosedClientSparesTheNextOne)
{
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  fake_answer late;
  late.body = R"({"choices":[{"message":{"content":"late"}}]})";
  late.delay_ms = 300;
  ASSERT_TRUE(fake_->script("POST", "/v1/chat/completions", late));

  const int a = connect_to_daemon(daemon->socket_path());
  ASSERT_GE(a, 0);
  ASSERT_TRUE(write_all(
      a, encode_request_frame(R"({"provider":"openai","messages":[]})")));
  ASSERT_TRUE(fake_->wait_for_requests(1, TEST_TIMEOUT_MS));

  // Held still while the events pile up.
  ASSERT_EQ(kill(daemon->pid(), SIGSTOP), 0);
  EXPECT_TRUE(poll_until(TEST_TIMEOUT_MS, [] {
    const auto seen = fake_->requests();
    return !seen.empty() && seen[0].answered;
  }));
  usleep(100 * 1000);  // the answer reaches the daemon's socket
  const int b = connect_to_daemon(daemon->socket_path());
  ASSERT_GE(b, 0);
  usleep(50 * 1000);
  close(a);
  usleep(50 * 1000);
  ASSERT_EQ(kill(daemon->pid(), SIGCONT), 0);

  // B speaks only once the batch is over.
  usleep(200 * 1000);
  ASSERT_TRUE(write_all(b, encode_request_frame(R"({"list_models":true})")));
  std::string reply;
  EXPECT_EQ(read_reply_frame(b, &reply, TEST_TIMEOUT_MS), read_result::ok)
      << daemon->stderr_text();
  EXPECT_EQ(reply, R"({"models":["zai-glm-4.6"]})");
  close(b);
  EXPECT_EQ(daemon->stop(), 0);
}

// Once the request frame is complete, nothing more is read from the client:
// a half-close (or a stray byte) after it must not cut the reply short.
TEST_F(LifecycleTest, HalfClosedClientGetsItsWholeReply)
{
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  fake_answer big;
  big.body = "{\"data\":\"" + std::string(8 << 20, 'x') + "\"}";
  ASSERT_TRUE(fake_->script("POST", "/api/command", big));

  for (const bool stray_byte : {false, true}) {
    SCOPED_TRACE(stray_byte ? "StrayByte" : "HalfClose");
    const int fd = connect_to_daemon(daemon->socket_path());
    ASSERT_GE(fd, 0);
    std::string frame = encode_request_frame(R"({"command":"dump"})");
    if (stray_byte) frame += "!";
    ASSERT_TRUE(write_all(fd, frame));
    if (!stray_byte) {
      ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
    }
    // A slow reader: the reply has to wait for room several times.
    usleep(300 * 1000);
    std::string reply;
    EXPECT_EQ(read_reply_frame(fd, &reply, TEST_TIMEOUT_MS), read_result::ok);
    EXPECT_EQ(reply.size(), big.body.size());
    EXPECT_TRUE(reply == big.body);
    close(fd);
  }
  EXPECT_EQ(daemon->stop(), 0);
}

}  // namespace
