// How transfers share the connections to one provider host: a request that
// could run is not held behind others, toward a server that speaks only
// HTTP/1.1 (each running answer holds a connection there); a request that
// had to wait for a connection still gets its whole time limit once it runs,
// while one that never gets a connection ends all the same; and a server
// ending a shared connection under its requests costs none of them.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "providers/providers.h"
#include "support/daemon_process.h"
#include "support/fake_provider_suite.h"
#include "support/replies.h"
#include "wire/frames.h"

namespace {

// The "ollama" row: a local server over plain HTTP/1.1.
constexpr const char *PLAIN_CHAT = R"({"provider":"ollama","messages":[]})";
constexpr const char *CHAT_PATH = "/v1/chat/completions";
constexpr const char *ANSWER = R"({"choices":[{"message":{"content":"ok"}}]})";
constexpr const char *ANSWERED = R"({"content":"ok"})";

// Client connections closed when the test ends, however it ends.
struct open_requests {
  std::vector<int> fds;
  open_requests() = default;
  open_requests(const open_requests &) = delete;
  open_requests &operator=(const open_requests &) = delete;
  ~open_requests()
  {
    for (const int fd : fds) close(fd);
  }
  // Sends payload on a new connection, kept open for its reply.
  bool send(const daemon_process &daemon, const char *payload)
  {
    const int fd = connect_to_daemon(daemon.socket_path());
    if (fd < 0) return false;
    fds.push_back(fd);
    return write_all(fd, encode_request_frame(payload));
  }
  // How many of them have a reply (or a hang-up) waiting.
  size_t answered() const
  {
    std::vector<pollfd> polled;
    for (const int fd : fds) polled.push_back({fd, POLLIN, 0});
    if (poll(polled.data(), polled.size(), 0) < 0) return fds.size();
    return static_cast<size_t>(
        std::count_if(polled.begin(), polled.end(),
                      [](const pollfd &p) { return p.revents != 0; }));
  }
};

// The "queue_ms" of every audit record in stderr_text; -1 for a record
// without it.
std::vector<long long> queue_times(const std::string &stderr_text)
{
  std::vector<long long> times;
  for (const std::string &line : audit_record_lines(stderr_text)) {
    json_object *record = json_tokener_parse(line.c_str());
    json_object *value = nullptr;
    times.push_back(json_object_object_get_ex(record, "queue_ms", &value)
                        ? json_object_get_int64(value)
                        : -1);
    json_object_put(record);
  }
  return times;
}

class ConnectionShareTest : public fake_provider_suite {
 protected:
  static std::unique_ptr<daemon_process> start_daemon(
      const header_list &changes)
  {
    daemon_config config;
    config.args = {"-d", "-g"};
    config.env = changes;
    return fake_provider_suite::start_daemon(std::move(config));
  }

  static fake_answer answer_with(const char *body, int delay_ms = 0)
  {
    fake_answer answer;
    answer.body = body;
    answer.delay_ms = delay_ms;
    return answer;
  }
};

// Slow chats hold connections that can never carry a second request: the
// first one alone on a daemon that has no connection yet (a request must not
// wait to share a connection that never multiplexes), or five at once (as
// many as once held every connection a host could have).
TEST_F(ConnectionShareTest, QuickChatIsNotHeldBehindSlowOnesOverHttp11)
{
  struct slow_case {
    const char *name;
    size_t slow_chats;
  };
  const slow_case cases[] = {
      {"OneSlowOnAColdDaemon", 1},
      {"FiveSlow", 5},
  };
  for (const slow_case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_->reset());
    fake_answer silent;
    silent.never = true;
    ASSERT_TRUE(fake_->script("POST", CHAT_PATH, silent));
    auto daemon = start_daemon({});
    ASSERT_NE(daemon, nullptr);

    open_requests slow;
    for (size_t i = 0; i < c.slow_chats; i++)
      ASSERT_TRUE(slow.send(*daemon, PLAIN_CHAT));
    ASSERT_TRUE(fake_->wait_for_requests(c.slow_chats, TEST_TIMEOUT_MS));

    ASSERT_TRUE(fake_->script("POST", CHAT_PATH, answer_with(ANSWER)));
    const request_outcome quick = send_request(*daemon, PLAIN_CHAT);
    EXPECT_EQ(quick.result, read_result::ok);
    EXPECT_EQ(quick.reply, ANSWERED);
    // The quick one was answered while the slow ones still wait.
    EXPECT_EQ(slow.answered(), 0u);
    const std::vector<fake_request> seen = fake_->requests();
    EXPECT_EQ(seen.size(), c.slow_chats + 1);
    for (const fake_request &request : seen)
      EXPECT_EQ(request.http_version, "1.1");
  }
}

// One connection to the host: the second chat waits for the first one's
// answer. Its own limit counts from when it gets the connection; a chat
// that never gets one ends at the client timeout, with the words of a
// timeout. The audit record says how long each waited.
TEST_F(ConnectionShareTest, QueuedChatHasItsWholeLimitFromItsStart)
{
  struct queue_case {
    const char *name;
    header_list env;
    fake_answer answer;
    bool second_answered;
    long long least_wait_ms;  // of the second chat, from its audit record
  };
  fake_answer silent;
  silent.never = true;
  const queue_case cases[] = {
      // Each answer takes 2 s of a 3 s limit: the second chat runs out of
      // it only if its wait for the first counts.
      {"WaitingDoesNotUseUpTheLimit",
       {{"VELTOD_MAX_HOST_CONNECTIONS", "1"}, {"VELTOD_REQUEST_TIMEOUT", "3"}},
       answer_with(ANSWER, 2000),
       true,
       1500},
      // The first chat is still open at the stop: it gets no grace.
      {"NeverStartingEndsAtTheClientTimeout",
       {{"VELTOD_MAX_HOST_CONNECTIONS", "1"},
        {"VELTOD_CLIENT_TIMEOUT", "1"},
        {"VELTOD_REQUEST_TIMEOUT", "0"},
        {"VELTOD_DRAIN_TIMEOUT", "0"}},
       silent,
       false,
       900},
  };
  for (const queue_case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_->reset());
    ASSERT_TRUE(fake_->script("POST", CHAT_PATH, c.answer));
    auto daemon = start_daemon(c.env);
    ASSERT_NE(daemon, nullptr);

    open_requests first;
    ASSERT_TRUE(first.send(*daemon, PLAIN_CHAT));
    ASSERT_TRUE(fake_->wait_for_requests(1, TEST_TIMEOUT_MS));
    const request_outcome second = send_request(*daemon, PLAIN_CHAT);
    EXPECT_EQ(second.result, read_result::ok);
    if (c.second_answered) {
      EXPECT_EQ(second.reply, ANSWERED);
      std::string reply;
      EXPECT_EQ(read_reply_frame(first.fds[0], &reply, TEST_TIMEOUT_MS),
                read_result::ok);
      EXPECT_EQ(reply, ANSWERED);
    } else {
      EXPECT_TRUE(is_transport_error(second.reply));
      EXPECT_NE(second.reply.find("timed out"), std::string::npos)
          << second.reply;
      EXPECT_EQ(first.answered(), 0u);
      EXPECT_EQ(fake_->requests().size(), 1u);
    }

    // Every record of a chat that went out has the member.
    ASSERT_TRUE(daemon->wait_for_stderr("queue_ms", TEST_TIMEOUT_MS));
    const std::vector<long long> waits = queue_times(daemon->stderr_text());
    ASSERT_FALSE(waits.empty());
    EXPECT_GE(*std::min_element(waits.begin(), waits.end()), 0);
    EXPECT_GE(*std::max_element(waits.begin(), waits.end()), c.least_wait_ms);
    EXPECT_EQ(daemon->stop(), 0);
  }
}

// libcurl resets every HTTP/2 stream it has completed, and a server guarding
// against floods of resets (Node's, like every server built on nghttp2:
// about a thousand) answers the next one with GOAWAY and ends the
// connection; the stream sent just then is refused unanswered. It goes once
// more, on another connection, with no retry asked for: thousands of chats
// one after another on the connection Node serves with its defaults, and
// every one answered.
TEST_F(ConnectionShareTest, ServerEndingAConnectionForItsResetsCostsNoChat)
{
  constexpr const char *TLS_CHAT =
      R"({"provider":"openai","token":"t","retries":0,"messages":[]})";
  ASSERT_TRUE(fake_->script("POST", CHAT_PATH, answer_with(ANSWER)));
  ASSERT_TRUE(fake_->script(
      "POST", "/v1/messages",
      answer_with(R"({"content":[{"type":"text","text":"ok"}]})")));
  daemon_config config;
  config.args = {"-f"};
  auto daemon = fake_provider_suite::start_daemon(std::move(config));
  ASSERT_NE(daemon, nullptr);
  size_t failed = 0;
  std::string first_failure;
  for (int i = 0; i < 5000; i++) {
    const request_outcome got = send_request(*daemon, TLS_CHAT);
    if (got.reply != ANSWERED && failed++ == 0)
      first_failure = "chat " + std::to_string(i) + ": " + got.reply;
  }
  EXPECT_EQ(failed, 0u) << first_failure;
  // The server did end connections under the chats.
  std::set<int> connections;
  for (const fake_request &seen : fake_->requests())
    connections.insert(seen.connection);
  EXPECT_GT(connections.size(), 1u);
  // The row goes on, and so does another one on the same host.
  EXPECT_EQ(send_request(*daemon, TLS_CHAT).reply, ANSWERED);
  EXPECT_EQ(
      send_request(*daemon,
                   R"({"provider":"anthropic","token":"t","messages":[]})")
          .reply,
      ANSWERED);
  EXPECT_EQ(daemon->stop(), 0);
}

// The distinct connections the fake's records name.
size_t connections_in(const std::vector<fake_request> &seen)
{
  std::set<int> connections;
  for (const fake_request &request : seen)
    connections.insert(request.connection);
  return connections.size();
}

// Rounds of 64 chats at once to a row whose server speaks only HTTP/1.1:
// each running chat holds a connection, and when the round is over every one
// of them stays open for the next round, which opens none.
TEST_F(ConnectionShareTest, Http11RowKeepsAConnectionForEachChatItRunsAtOnce)
{
  constexpr size_t AT_ONCE = 64;
  constexpr int ROUNDS = 8;
  ASSERT_TRUE(fake_->script("POST", CHAT_PATH, answer_with(ANSWER, 50)));
  auto daemon = start_daemon({});
  ASSERT_NE(daemon, nullptr);
  size_t answered = 0;
  for (int round = 0; round < ROUNDS; round++) {
    open_requests chats;
    for (size_t i = 0; i < AT_ONCE; i++)
      ASSERT_TRUE(chats.send(*daemon, PLAIN_CHAT));
    for (const int fd : chats.fds) {
      std::string reply;
      if (read_reply_frame(fd, &reply, TEST_TIMEOUT_MS) == read_result::ok &&
          reply == ANSWERED)
        answered++;
    }
  }
  EXPECT_EQ(answered, AT_ONCE * ROUNDS);
  const std::vector<fake_request> seen = fake_->requests();
  ASSERT_EQ(seen.size(), AT_ONCE * ROUNDS);
  // More than one connection at once, so the rounds did need several.
  EXPECT_GT(connections_in(seen), 5u);
  EXPECT_LE(connections_in(seen), AT_ONCE);
  // The row goes on, and so does another one.
  EXPECT_EQ(send_request(*daemon, PLAIN_CHAT).reply, ANSWERED);
  EXPECT_EQ(
      send_request(*daemon, R"({"provider":"openai","messages":[]})").reply,
      ANSWERED);
  EXPECT_EQ(daemon->stop(), 0);
}

// Chats taking turns over every row of the table, each row on a host of its
// own: each row keeps its connection between its turns, however many rows
// came in between, so the whole run opens one connection per row.
TEST(WarmConnectionsTest, RowsTakingTurnsOpenOneConnectionEach)
{
  fake_provider fake;
  ASSERT_TRUE(fake.start(static_cast<int>(PROVIDER_COUNT)));
  // One answer every row's reader takes: the chat-completions form's
  // choices, the messages form's content blocks.
  const std::string answer = R"({"choices":[{"message":{"content":"ok"}}],)"
                             R"("content":[{"type":"text","text":"ok"}]})";
  daemon_config config;
  config.args = {"-f"};
  config.env = {{"SSL_CERT_FILE", fake_provider::ca_file()}, {"NO_PROXY", "*"}};
  std::vector<std::string> chats;
  for (size_t i = 0; i < PROVIDER_COUNT; i++) {
    const provider_entry &row = provider_table[i];
    const std::string url = row.chat_url;
    const bool is_plain = url.rfind("http://", 0) == 0;
    const int port =
        is_plain ? fake.extra_http_ports()[i] : fake.extra_https_ports()[i];
    config.env.emplace_back(host_variable(row.name),
                            "127.0.0.1:" + std::to_string(port));
    const size_t path = url.find('/', url.find("://") + 3);
    fake_answer scripted;
    scripted.body = answer;
    ASSERT_TRUE(fake.script("POST", url.substr(path), scripted));
    chats.push_back(std::string(R"({"provider":")") + row.name +
                    R"(","token":"t","messages":[]})");
  }
  daemon_process daemon(config);
  ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
  constexpr int TURNS = 3;
  for (int turn = 0; turn < TURNS; turn++) {
    for (size_t i = 0; i < PROVIDER_COUNT; i++) {
      SCOPED_TRACE(provider_table[i].name);
      const request_outcome got = send_request(daemon, chats[i]);
      EXPECT_EQ(got.result, read_result::ok);
      EXPECT_EQ(got.reply.find("\"error\""), std::string::npos) << got.reply;
    }
  }
  const std::vector<fake_request> seen = fake.requests();
  EXPECT_EQ(seen.size(), PROVIDER_COUNT * TURNS);
  EXPECT_EQ(connections_in(seen), PROVIDER_COUNT);
  EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
