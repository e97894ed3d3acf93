// A client's life against the real daemon where the order of events decides
// the outcome: events of a closed client, or of a provider connection closed
// with it, never reach the client that gets its descriptor number next, and
// a client that half-closes after its request still gets its whole reply.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/fake_provider.h"
#include "support/fake_provider_suite.h"
#include "support/replies.h"
#include "wire/frames.h"

namespace {

class LifecycleTest : public fake_provider_suite {
 protected:
};

// The descriptors of pid that are TCP sockets (its provider connections).
std::vector<int> tcp_descriptors(pid_t pid)
{
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> tcp_inodes;
  for (const char *table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream lines(proc + table);
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string field;
      for (int i = 0; i < 10 && fields >> field; i++) {
      }
      tcp_inodes.insert(field);  // the tenth column
    }
  }
  std::vector<int> found;
  std::error_code error;
  for (const auto &entry :
       std::filesystem::directory_iterator(proc + "/fd", error)) {
    std::error_code link_error;
    const std::string target =
        std::filesystem::read_symlink(entry.path(), link_error).string();
    if (link_error || !target.starts_with("socket:[")) continue;
    if (tcp_inodes.count(target.substr(8, target.size() - 9)) != 0)
      found.push_back(std::stoi(entry.path().filename().string()));
  }
  return found;
}

// One batch holds, in this order: the provider's answer for client A, a new
// client B at the listener, and A's hang-up. Writing A's reply fails and
// closes A; B is accepted; A's leftover hang-up must not close B. A closed
// client's socket is closed only after the batch, so B gets another number
// and the hang-up finds A's registration gone; a number that comes back
// within one batch is a provider connection's (the next test).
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

// libcurl closes a provider connection's socket at once, inside the batch,
// so its number comes back within the batch. One batch holds, in this
// order: client A's hang-up, a new client B at the listener, and a reset
// from the provider of A's chat (plain HTTP). A's hang-up ends its transfer
// and libcurl closes the connection; B is accepted under the connection's
// number, sends a chat and waits for its answer; the connection's leftover
// reset must not reach B, which would close it unanswered.
TEST_F(LifecycleTest, LeftoverEventOfAClosedProviderSocketSparesTheNextOne)
{
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  // A's answer waits for a release, then the connection is reset.
  fake_answer held;
  held.headers = {{"Content-Type", "application/json"}};
  held.chunks.push_back({"{", 0, true});
  held.drop_after = 1;
  held.tcp_reset = true;
  fake_answer served;
  served.body = R"({"choices":[{"message":{"content":"served"}}]})";
  ASSERT_TRUE(
      fake_->script_sequence("POST", "/v1/chat/completions", {held, served}));

  const int a = connect_to_daemon(daemon->socket_path());
  ASSERT_GE(a, 0);
  ASSERT_TRUE(write_all(
      a, encode_request_frame(R"({"provider":"ollama","messages":[]})")));
  ASSERT_TRUE(fake_->wait_for_held(1, TEST_TIMEOUT_MS));
  const std::vector<int> provider_sockets = tcp_descriptors(daemon->pid());
  ASSERT_EQ(provider_sockets.size(), 1u);
  const int connection = provider_sockets[0];

  // Held still while the events pile up, in order.
  ASSERT_EQ(kill(daemon->pid(), SIGSTOP), 0);
  ASSERT_TRUE(poll_until(TEST_TIMEOUT_MS, [&] {
    const std::vector<std::string> fields = proc_stat_fields(daemon->pid());
    return !fields.empty() && fields[0] == "T";
  }));
  close(a);
  usleep(50 * 1000);
  const int b = connect_to_daemon(daemon->socket_path());
  ASSERT_GE(b, 0);
  ASSERT_TRUE(write_all(
      b, encode_request_frame(R"({"provider":"openai","messages":[]})")));
  usleep(50 * 1000);
  ASSERT_TRUE(fake_->release());
  EXPECT_TRUE(poll_until(TEST_TIMEOUT_MS, [] {
    const auto seen = fake_->requests();
    return !seen.empty() && seen[0].aborted;
  }));
  usleep(50 * 1000);  // the reset reaches the daemon's socket
  ASSERT_EQ(kill(daemon->pid(), SIGCONT), 0);

  std::string reply;
  EXPECT_EQ(read_reply_frame(b, &reply, TEST_TIMEOUT_MS), read_result::ok)
      << daemon->stderr_text();
  EXPECT_EQ(reply, R"({"content":"served"})");
  close(b);
  EXPECT_NE(daemon->stderr_text().find(
                "Client fd=" + std::to_string(connection) + " connected"),
            std::string::npos)
      << "B was not given the connection's number " << connection;

  // Both rows serve the next chats.
  for (const char *chat : {R"({"provider":"ollama","messages":[]})",
                           R"({"provider":"openai","messages":[]})"}) {
    const request_outcome next = send_request(*daemon, chat);
    EXPECT_EQ(next.reply, R"({"content":"served"})") << chat;
  }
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

// Reads until end of file: 0 at a clean end, else the errno of the read that
// failed (ECONNRESET when the daemon closed with input left unread).
int read_to_end(int fd)
{
  char buffer[65536];
  for (;;) {
    const ssize_t count = read(fd, buffer, sizeof buffer);
    if (count == 0) return 0;
    if (count < 0) return errno;
  }
}

// A client that sent bytes after its frame gets its whole reply and then a
// clean end of file, as a client reading until end of file expects; the
// daemon drops those bytes instead of resetting the connection.
TEST_F(LifecycleTest, BytesAfterTheFrameEndInEndOfFileNotAReset)
{
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  fake_answer answer;
  answer.body = R"({"choices":[{"message":{"content":"ok"}}]})";
  ASSERT_TRUE(fake_->script("POST", "/v1/chat/completions", answer));
  struct trailing_case {
    const char *name;
    std::string request;
    const char *reply;
    size_t trailing;  // bytes sent after the frame
  };
  const std::string list = R"({"list_models":true})";
  const char *list_reply = R"({"models":["zai-glm-4.6"]})";
  // Padded with white space: a payload that the read with the header just
  // completes, and one that takes reads of its own.
  const std::string list_16k = list + std::string(16384 - list.size(), ' ');
  const std::string list_100k = list + std::string(100000, ' ');
  const trailing_case cases[] = {
      {"BuiltInList", list, list_reply, 5},
      {"ProviderChat", R"({"provider":"openai","token":"t","messages":[]})",
       R"({"content":"ok"})", 5},
      {"MoreThanOneRead", list, list_reply, 100000},
      {"PayloadFillsTheFirstRead", list_16k, list_reply, 1},
      {"PayloadReadApart", list_100k, list_reply, 1},
      {"PayloadReadApartManyAfter", list_100k, list_reply, 100000},
  };
  for (const trailing_case &c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect_to_daemon(daemon->socket_path());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(
        fd, encode_request_frame(c.request) + std::string(c.trailing, '!')));
    std::string reply;
    EXPECT_EQ(read_reply_frame(fd, &reply, TEST_TIMEOUT_MS), read_result::ok);
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(read_to_end(fd), 0) << strerror(read_to_end(fd));
    close(fd);
  }
  // A client that never closes is let go after a short while.
  const int fd = connect_to_daemon(daemon->socket_path());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(
      write_all(fd, encode_request_frame(R"({"list_models":true})") + "!"));
  std::string reply;
  EXPECT_EQ(read_reply_frame(fd, &reply, TEST_TIMEOUT_MS), read_result::ok);
  EXPECT_TRUE(poll_until(TEST_TIMEOUT_MS, [&] {
    return daemon->stderr_text().find("sent no end of file after its reply") !=
           std::string::npos;
  })) << daemon->stderr_text();
  close(fd);
  EXPECT_EQ(daemon->stop(), 0);
}

// Bytes that come only while the request is served (after its frame was
// read whole) still end in end of file: while the provider answers, and
// between the delta frames of a streamed answer.
TEST_F(LifecycleTest, BytesSentWhileServedEndInEndOfFileNotAReset)
{
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  struct served_case {
    const char *name;
    const char *request;
    std::vector<fake_chunk> answer;  // the second piece is held back
    header_list headers;
    std::vector<std::string> replies_after;  // frames after the release
  };
  const served_case cases[] = {
      {"Whole",
       R"({"provider":"openai","messages":[]})",
       {{R"({"choices":[{"message":)"}, {R"({"content":"ok"}}]})", 0, true}},
       {{"Content-Type", "application/json"}},
       {R"({"content":"ok"})"}},
      {"Streamed",
       R"({"provider":"openai","messages":[],"stream":true})",
       {{event(R"({"choices":[{"index":0,"delta":{"content":"a"}}]})")},
        {event(
             R"({"choices":[{"index":0,"delta":{"content":"b"},"finish_reason":"stop"}]})") +
             event("[DONE]"),
         0, true}},
       {},
       {delta_of("b"), R"({"content":"ab","finish_reason":"stop"})"}},
  };
  for (const served_case &c : cases) {
    SCOPED_TRACE(c.name);
    fake_answer answer;
    answer.chunks = c.answer;
    answer.headers = c.headers;
    ASSERT_TRUE(fake_->script("POST", "/v1/chat/completions", answer));
    const int fd = connect_to_daemon(daemon->socket_path());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(fd, encode_request_frame(c.request)));
    ASSERT_TRUE(fake_->wait_for_held(1, TEST_TIMEOUT_MS));
    std::string reply;
    if (c.replies_after.size() > 1) {
      ASSERT_EQ(read_reply_frame(fd, &reply, TEST_TIMEOUT_MS), read_result::ok);
      EXPECT_EQ(reply, delta_of("a"));
    }
    ASSERT_TRUE(write_all(fd, "!!!"));
    usleep(100 * 1000);  // the bytes reach the daemon before the answer ends
    ASSERT_TRUE(fake_->release());
    for (const std::string &want : c.replies_after) {
      EXPECT_EQ(read_reply_frame(fd, &reply, TEST_TIMEOUT_MS), read_result::ok);
      EXPECT_EQ(reply, want);
    }
    EXPECT_EQ(read_to_end(fd), 0) << strerror(read_to_end(fd));
    close(fd);
  }
  EXPECT_EQ(daemon->stop(), 0);
}

}  // namespace
