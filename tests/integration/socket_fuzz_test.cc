// Hostile frames against the real daemon: a few thousand mutated requests
// (frame_mutator) with the fake provider as every provider. Each reply must
// be one frame of valid JSON, or a close without a reply; whatever the
// daemon sends upstream must be JSON too; and at the end the daemon still
// serves a normal request and exits cleanly on SIGTERM.
//
// The sequence is fixed by a seed: VELTOD_TEST_FUZZ_SEED=<number> replays
// (or varies) it; a failure names the seed and the frame.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/fake_provider_suite.h"
#include "support/frame_mutator.h"
#include "support/replies.h"
#include "support/strict_json.h"

namespace {

constexpr uint64_t DEFAULT_SEED = 20240611;
constexpr int FRAME_COUNT = 3000;
// The sanitized daemon is several times slower: the run stops early rather
// than outlast its budget (the frames it sent are still the seed's first).
constexpr long long TIME_BUDGET_MS = 15000;
// Connections left open with a partial frame at any one time.
constexpr size_t MAX_HELD_OPEN = 8;
// Replies come at once; a relayed answer of ~200 KB takes longer under
// the sanitizers.
constexpr int REPLY_TIMEOUT_MS = 5000;

uint64_t fuzz_seed()
{
  const char *text = getenv("VELTOD_TEST_FUZZ_SEED");
  return text != nullptr && *text != '\0' ? strtoull(text, nullptr, 10)
                                          : DEFAULT_SEED;
}

// One reply: a JSON text by the letter (valid UTF-8 included).
::testing::AssertionResult is_json_reply(const std::string &text)
{
  if (is_strict_json(text.data(), text.size()))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not one JSON text (" << text.size()
                                       << " bytes): " << text.substr(0, 300);
}

// An upstream body: json-c reads it whole. (A client's NaN or "1." is read
// by json-c and passed on as written, so the letter of JSON is not asked
// for here.)
::testing::AssertionResult is_json_body(const std::string &text)
{
  json_tokener *tokener = json_tokener_new();
  json_object *value = json_tokener_parse_ex(tokener, text.c_str(),
                                             static_cast<int>(text.size()) + 1);
  const bool whole = value != nullptr &&
                     json_tokener_get_error(tokener) == json_tokener_success;
  json_object_put(value);
  json_tokener_free(tokener);
  if (whole) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "json-c cannot read the body (" << text.size()
         << " bytes): " << text.substr(0, 300);
}

std::string stderr_tail(const daemon_process &daemon)
{
  const std::string text = daemon.stderr_text();
  return text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
}

void write_bytes(int fd, const std::string &bytes)
{
  // The daemon may close early (a refused length); later bytes then fail to
  // go out, which is no fault of the daemon's.
  write_all(fd, bytes);
}

class SocketFuzzTest : public fake_provider_suite {
 protected:
  // Every chat endpoint echoes the body it got inside the assistant's text,
  // so request bytes travel all the way into replies.
  void script_provider()
  {
    const char *chat_answer =
        R"({"choices":[{"message":{"content":"{{request_body}}"}}],)"
        R"("usage":{"prompt_tokens":1,"completion_tokens":2}})";
    for (const char *path :
         {"/v1/chat/completions", "/v1beta/openai/chat/completions",
          "/openai/v1/chat/completions", "/api/v1/chat/completions",
          "/chat/completions"}) {
      fake_answer echo;
      echo.echo = true;
      echo.body = chat_answer;
      ASSERT_TRUE(fake_->script("POST", path, echo));
    }
    fake_answer messages;
    messages.echo = true;
    messages.body =
        R"({"content":[{"type":"text","text":"{{request_body}}"}]})";
    ASSERT_TRUE(fake_->script("POST", "/v1/messages", messages));
    fake_answer relayed;
    relayed.echo = true;
    relayed.body = R"({"relayed":"{{request_body}}"})";
    ASSERT_TRUE(fake_->script("POST", "/api/chat", relayed));
    ASSERT_TRUE(fake_->script("POST", "/api/command", relayed));
    fake_answer models;
    models.body = R"({"data":[{"id":"a"},{"id":7},{"name":"b"}],)"
                  R"("models":[{"name":"c"}]})";
    for (const char *path :
         {"/v1/models", "/v1beta/openai/models", "/openai/v1/models",
          "/api/v1/models", "/models", "/api/tags"})
      ASSERT_TRUE(fake_->script("GET", path, models));
  }
};

TEST_F(SocketFuzzTest, MutatedFramesGetJsonOrACloseAndLeaveTheDaemonServing)
{
  const uint64_t seed = fuzz_seed();
  SCOPED_TRACE("VELTOD_TEST_FUZZ_SEED=" + std::to_string(seed));
  script_provider();
  daemon_config config;
  config.env = fake_->daemon_env();
  // Debug dumps and audit records handle every request's texts as well.
  config.args = {"-d", "-g"};
  daemon_process daemon(config);
  ASSERT_TRUE(daemon.start()) << daemon.stderr_text();

  seeded_random random(seed);
  std::vector<int> held_open;
  const long long deadline = monotonic_ms() + TIME_BUDGET_MS;
  int sent = 0;
  for (; sent < FRAME_COUNT && monotonic_ms() < deadline; sent++) {
    const mutated_frame frame = next_mutated_frame(&random);
    SCOPED_TRACE("frame " + std::to_string(sent) + " (" + frame.mutation +
                 "): " + frame.bytes.substr(0, 120));
    const int fd = connect_to_daemon(daemon.socket_path());
    ASSERT_GE(fd, 0) << "the daemon stopped accepting";
    write_bytes(fd, frame.bytes);
    if (frame.style == send_style::hang_up) {
      close(fd);
      continue;
    }
    if (frame.style == send_style::hold_open) {
      if (held_open.size() == MAX_HELD_OPEN) {
        const size_t victim = random.below(held_open.size());
        close(held_open[victim]);
        held_open.erase(held_open.begin() + static_cast<long>(victim));
      }
      held_open.push_back(fd);
      continue;
    }
    if (frame.style == send_style::half_close) shutdown(fd, SHUT_WR);
    std::string reply;
    const read_result result = read_reply_frame(fd, &reply, REPLY_TIMEOUT_MS);
    close(fd);
    if (result == read_result::ok) {
      ASSERT_TRUE(is_json_reply(reply));
    } else {
      ASSERT_EQ(result, read_result::closed)
          << "no reply and no close; the daemon's last words:\n"
          << stderr_tail(daemon);
      ASSERT_EQ(reply, "") << "a reply cut short";
    }
  }
  for (const int fd : held_open) close(fd);
  std::cerr << "socket fuzz: " << sent << " frames, seed " << seed << "\n";

  // Nothing the daemon sent upstream was broken JSON. (A client that hung up
  // took its transfer along, which may have cut the body short.)
  for (const fake_request &request : fake_->requests()) {
    if (request.method != "POST" || request.aborted) continue;
    SCOPED_TRACE(request.path);
    EXPECT_TRUE(is_json_body(request.body));
  }

  const request_outcome got = send_request(
      daemon, R"({"provider":"openai","model":"m","messages":[]})");
  std::string echoed = content_reply(R"({"messages":[],"model":"m"})");
  echoed.insert(echoed.size() - 1,
                R"(,"usage":{"input_tokens":1,"output_tokens":2})");
  EXPECT_EQ(got.reply, echoed);
  EXPECT_EQ(daemon.stop(), 0) << stderr_tail(daemon);
  const std::string err = daemon.stderr_text();
  for (const char *sanitizer_report :
       {"runtime error", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer"}) {
    const size_t at = err.find(sanitizer_report);
    EXPECT_EQ(at, std::string::npos)
        << err.substr(at == std::string::npos ? 0 : at, 4000);
  }
}

}  // namespace
