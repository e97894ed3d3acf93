// An orderly stop: on SIGTERM the daemon takes no new request, lets the
// requests in flight finish within VELTOD_DRAIN_TIMEOUT, and ends each one
// still open with the error that says it is stopping. Nothing is cut
// without a word, and the next instance serves what comes after.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/fake_provider_suite.h"
#include "support/replies.h"
#include "support/temp_dir.h"
#include "support/unix_listener.h"

namespace {

constexpr const char *OPENAI_PATH = "/v1/chat/completions";
constexpr const char *GROQ_PATH = "/openai/v1/chat/completions";
constexpr const char *CHAT = R"({"provider":"openai","messages":[]})";
constexpr const char *STREAM =
    R"({"provider":"groq","messages":[],"stream":true})";
constexpr const char *ANSWER =
    R"({"choices":[{"message":{"content":"done"}}]})";
constexpr const char *STOPPING_REPLY =
    R"({ "error": "Provider error: veltod is stopping: the request was not )"
    R"(finished; send it again" })";

std::string chunk_event(const std::string &content, const char *finish)
{
  std::string data = R"({"choices":[{"index":0,"delta":{"content":")" +
                     content + R"("},"finish_reason":)" + finish + "}]}";
  return event(data);
}

// A connection that has sent its request, or -1.
int send_without_reading(const std::string &socket_path,
                         const std::string &request)
{
  const int fd = connect_to_daemon(socket_path);
  if (fd >= 0 && !write_all(fd, encode_request_frame(request))) {
    close(fd);
    return -1;
  }
  return fd;
}

// Every frame of fd's connection, which is then closed.
frames frames_of(int fd)
{
  frames got = read_frames(fd);
  close(fd);
  return got;
}

class StopTest : public fake_provider_suite {
 protected:
  // A chat to each of two rows, sent to socket_path, is answered.
  static void expect_served(const std::string &socket_path)
  {
    for (const char *request :
         {CHAT, R"({"provider":"mistral","messages":[]})"}) {
      SCOPED_TRACE(request);
      std::string reply;
      EXPECT_EQ(exchange(socket_path, request, &reply, TEST_TIMEOUT_MS),
                read_result::ok);
      EXPECT_EQ(reply, R"({"content":"done"})");
    }
  }

  // Answers for the chats of expect_served (mistral shares openai's path).
  static void script_answers()
  {
    fake_answer answer;
    answer.body = ANSWER;
    ASSERT_TRUE(fake_->script("POST", OPENAI_PATH, answer));
  }
};

// 100 chats and 100 streams in flight at SIGTERM, their answers held back
// by the provider until after the signal: each gets its whole reply, the
// stream its deltas and final frame, and the daemon ends at once after. A
// connection made during the stop is not taken: the socket file is gone,
// or, with a socket the service manager holds, it waits there and the next
// instance serves it.
TEST_F(StopTest, RequestsInFlightAtSigtermAreAnswered)
{
  constexpr int EACH = 100;
  for (const bool activated : {false, true}) {
    SCOPED_TRACE(activated ? "activated" : "own socket");
    ASSERT_TRUE(fake_->reset());
    fake_answer held_chat;
    held_chat.headers = {{"Content-Type", "application/json"}};
    held_chat.chunks = {{.body = ANSWER, .hold = true}};
    ASSERT_TRUE(fake_->script("POST", OPENAI_PATH, held_chat));
    fake_answer held_stream;
    held_stream.chunks = {{.body = chunk_event("a", "null")},
                          {.body = chunk_event("b", "\"stop\""), .hold = true}};
    ASSERT_TRUE(fake_->script("POST", GROQ_PATH, held_stream));

    temp_dir dir;
    const std::string listener_path = dir.path() + "/activated.sock";
    const int listener =
        activated ? bound_unix_socket(listener_path, true) : -1;
    daemon_config config;
    config.args = {"-f"};
    config.activation_fd = listener;
    auto first = start_daemon(config);
    ASSERT_NE(first, nullptr);
    const std::string path = activated ? listener_path : first->socket_path();

    std::vector<int> chats;
    std::vector<int> streams;
    for (int i = 0; i < EACH; i++) {
      chats.push_back(send_without_reading(path, CHAT));
      streams.push_back(send_without_reading(path, STREAM));
      ASSERT_GE(chats.back(), 0);
      ASSERT_GE(streams.back(), 0);
    }
    ASSERT_TRUE(fake_->wait_for_held(2 * EACH, TEST_TIMEOUT_MS));

    ASSERT_EQ(kill(first->pid(), SIGTERM), 0);
    ASSERT_TRUE(first->wait_for_stderr("shutting down", TEST_TIMEOUT_MS));
    // Sent during the stop, answered (if at all) by the next instance.
    int late = -1;
    if (activated) {
      late = send_without_reading(path, CHAT);
      EXPECT_GE(late, 0);
    } else {
      EXPECT_TRUE(poll_until(TEST_TIMEOUT_MS,
                             [&] { return access(path.c_str(), F_OK) != 0; }));
      EXPECT_LT(connect_to_daemon(path), 0);
    }
    for (int i = 0; i < 2 * EACH; i++) ASSERT_TRUE(fake_->release());

    for (int i = 0; i < EACH; i++) {
      SCOPED_TRACE(i);
      const frames chat = frames_of(chats[i]);
      EXPECT_EQ(chat.payloads,
                std::vector<std::string>{R"({"content":"done"})"});
      EXPECT_EQ(chat.end, read_result::closed);
      const frames stream = frames_of(streams[i]);
      EXPECT_EQ(stream.payloads,
                (std::vector<std::string>{
                    delta_of("a"), delta_of("b"),
                    R"({"content":"ab","finish_reason":"stop"})"}));
      EXPECT_EQ(stream.end, read_result::closed);
    }
    EXPECT_EQ(first->wait_exit(TEST_TIMEOUT_MS), 0) << first->stderr_text();
    EXPECT_EQ(first->stderr_text().find("unfinished"), std::string::npos)
        << first->stderr_text();

    // The next instance serves the same row and another, and whatever
    // waited in the service manager's socket.
    script_answers();
    auto next = start_daemon(config);
    if (listener >= 0) close(listener);
    ASSERT_NE(next, nullptr);
    if (late >= 0) {
      EXPECT_EQ(frames_of(late).payloads,
                std::vector<std::string>{R"({"content":"done"})"});
    }
    expect_served(activated ? path : next->socket_path());
  }
}

// A provider that does not answer within the grace: its chat gets the
// stopping error, a stream the error frame after the delta it had, each an
// audit record saying the stop ended it; a client that had not sent its
// whole request, and one still waiting in the listener's backlog, are told
// at once. A second signal ends the grace at once.
TEST_F(StopTest, RequestsStillOpenAfterTheGraceGetTheStoppingError)
{
  struct grace_case {
    const char *name;
    const char *drain_timeout;
    bool second_signal;
  };
  const grace_case cases[] = {
      {"GraceRunsOut", "1", false},
      {"SecondSignal", "3600", true},
  };
  for (const grace_case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_->reset());
    fake_answer silent;
    silent.never = true;
    ASSERT_TRUE(fake_->script("POST", OPENAI_PATH, silent));
    fake_answer stalled;
    stalled.chunks = {{.body = chunk_event("a", "null")},
                      {.body = "", .hold = true}};
    ASSERT_TRUE(fake_->script("POST", GROQ_PATH, stalled));
    daemon_config config;
    config.args = {"-g"};
    // Three clients are served at once; a fourth waits in the backlog.
    config.env = {{"VELTOD_DRAIN_TIMEOUT", c.drain_timeout},
                  {"VELTOD_MAX_CLIENTS", "3"}};
    auto daemon = start_daemon(config);
    ASSERT_NE(daemon, nullptr);
    const int chat = send_without_reading(daemon->socket_path(), CHAT);
    const int stream = send_without_reading(daemon->socket_path(), STREAM);
    ASSERT_TRUE(fake_->wait_for_held(1, TEST_TIMEOUT_MS));
    ASSERT_TRUE(fake_->wait_for_requests(2, TEST_TIMEOUT_MS));
    const int partial = connect_to_daemon(daemon->socket_path());
    ASSERT_TRUE(write_all(partial, encode_frame_header(100).substr(0, 2)));
    const int waiting = send_without_reading(daemon->socket_path(), CHAT);
    ASSERT_GE(waiting, 0);

    ASSERT_EQ(kill(daemon->pid(), SIGTERM), 0);
    for (const int told : {partial, waiting})
      EXPECT_EQ(frames_of(told).payloads,
                std::vector<std::string>{STOPPING_REPLY});
    if (c.second_signal) {
      ASSERT_EQ(kill(daemon->pid(), SIGTERM), 0);
    }
    EXPECT_EQ(frames_of(chat).payloads,
              std::vector<std::string>{STOPPING_REPLY});
    EXPECT_EQ(frames_of(stream).payloads,
              (std::vector<std::string>{delta_of("a"), STOPPING_REPLY}));
    EXPECT_EQ(daemon->wait_exit(TEST_TIMEOUT_MS), 0);

    const std::string err = daemon->stderr_text();
    EXPECT_NE(err.find("Warning: the stop ended 2 unfinished requests\n"),
              std::string::npos)
        << err;
    const std::vector<std::string> records = audit_record_lines(err);
    ASSERT_EQ(records.size(), 2u) << err;
    for (const std::string &record : records) {
      EXPECT_NE(record.find(R"("outcome": "stopped")"), std::string::npos)
          << record;
      EXPECT_NE(record.find("veltod is stopping"), std::string::npos) << record;
    }

    script_answers();
    auto next = start_daemon(config);
    ASSERT_NE(next, nullptr);
    expect_served(next->socket_path());
  }
}

}  // namespace
