// Running out of memory costs one request, never the daemon. The real veltod
// runs with alloc_fail_shim preloaded, which fails the Nth allocation made by
// the daemon's own code, for N = 1, 2, ... until a run reaches no Nth
// allocation. Each run serves a fixed mix of requests through the fake
// provider: the request that met the failure is closed or answered with an
// error, every other request exactly as usual, nothing goes upstream altered,
// and the daemon stops cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <poll.h>
#include <unistd.h>

#include <cstddef>
#include <iostream>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/fake_provider_suite.h"
#include "support/replies.h"

namespace {

constexpr const char *SHIM_MARK = "alloc_fail_shim: failed call ";

// The mix makes about 80 allocations of its own (the shim's "counted" line
// says how many); one run takes a fraction of a second, the whole test about
// 15 s. Reaching this bound means the runs never end.
constexpr int MAX_FAILED_CALL = 2000;

// One request of the mix and what its provider exchange looks like when no
// allocation fails.
struct mix_request {
  const char *name;
  const char *request;
  const char *reply;  // the client's exact reply
  bool audited;       // writes an audit record with -g
  // The upstream call, or a null method when none is made.
  const char *method;
  const char *path;
  const char *answer;  // what the fake answers
  const char *body;    // the body the fake must see ("" for a GET)
  const char *authorization;
  // A streamed chat: answer is sent as an event stream, and reply is the
  // final frame, after delta frames.
  bool streamed = false;
};

const mix_request MIX[] = {
    {"TranslatedChat",
     R"({"provider":"openai","token":"sk-o","model":"gpt-t","messages":[{"role":"user","content":"hi"}]})",
     R"({"content":"Hello","usage":{"input_tokens":3,"output_tokens":1}})",
     true, "POST", "/v1/chat/completions",
     R"({"choices":[{"message":{"content":"Hello"}}],"usage":{"prompt_tokens":3,"completion_tokens":1}})",
     R"({"messages":[{"role":"user","content":"hi"}],"model":"gpt-t"})",
     "Bearer sk-o"},
    {"BackendChat",
     R"({"token":"tok-v","messages":[{"role":"user","content":"yo"}]})",
     R"({"message":{"content":"from backend"}})", true, "POST", "/api/chat",
     R"({"message":{"content":"from backend"}})",
     R"({"messages":[{"role":"user","content":"yo"}]})", "Bearer tok-v"},
    {"RelayedCommand",
     R"({"provider":"velto","command":"status","token":"tok-c"})",
     R"({"status":"up"})", false, "POST", "/api/command", R"({"status":"up"})",
     R"({"provider":"velto","command":"status","token":"tok-c"})",
     "Bearer tok-c"},
    {"BuiltinList", R"({"list_models":true})", BUILTIN_LIST, false, nullptr,
     nullptr, nullptr, nullptr, nullptr},
    {"ProviderList",
     R"({"list_models":true,"provider":"openai","token":"sk-l"})",
     R"({"models":["gpt-a","gpt-b"]})", false, "GET", "/v1/models",
     R"({"data":[{"id":"gpt-a"},{"id":"gpt-b"}]})", "", "Bearer sk-l"},
    {"StreamedChat",
     R"({"provider":"groq","token":"sk-g","model":"k","messages":[],"stream":true})",
     R"({"content":"Hi there","finish_reason":"stop","usage":{"input_tokens":2,"output_tokens":2}})",
     true, "POST", "/openai/v1/chat/completions",
     "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hi\"}}]}\n\n"
     "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\" there\"},"
     "\"finish_reason\":\"stop\"}]}\n\n"
     "data: "
     "{\"choices\":[],\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":2}}"
     "\n\n"
     "data: [DONE]\n\n",
     R"({"messages":[],"model":"k","stream":true,"stream_options":{"include_usage":true}})",
     "Bearer sk-g", true},
};

// A streamed request's frames until the daemon hangs up: the outcome holds
// the last frame, and ok only when every earlier one was a delta frame.
request_outcome send_streamed(const daemon_process &daemon,
                              std::string_view payload)
{
  request_outcome out;
  const int fd = connect_to_daemon(daemon.socket_path());
  if (fd < 0) return out;
  if (!write_all(fd, encode_request_frame(payload))) {
    close(fd);
    return out;
  }
  bool deltas_only = true;
  std::string frame;
  for (;;) {
    const read_result result = read_reply_frame(fd, &frame, TEST_TIMEOUT_MS);
    if (result != read_result::ok) {
      out.hung_up_after = result == read_result::closed;
      if (out.result != read_result::ok) out.result = result;
      break;
    }
    if (!out.reply.empty() && out.reply.rfind(R"({"delta":)", 0) != 0)
      deltas_only = false;
    out.reply = frame;
    out.result = read_result::ok;
  }
  if (!deltas_only) out.result = read_result::error;
  // Deltas with no final frame after them: the stream was cut, which a
  // client reads as a close without a reply.
  if (out.reply.rfind(R"({"delta":)", 0) == 0) {
    out.result = read_result::closed;
    out.reply.clear();
  }
  close(fd);
  return out;
}

// Sent after the mix: must get its exact reply once the failure is behind.
const mix_request &CHECK = MIX[0];

bool failure_injected(const daemon_process &daemon)
{
  return daemon.stderr_text().find(SHIM_MARK) != std::string::npos;
}

// Closed without a reply (also before the request could be written: the
// connection itself was dropped), or one of the daemon's error replies.
::testing::AssertionResult is_failure_outcome(const request_outcome &got)
{
  const bool closed =
      got.result == read_result::closed || got.result == read_result::error;
  if (closed && got.reply.empty()) return ::testing::AssertionSuccess();
  if (got.result == read_result::ok && is_transport_error(got.reply))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "neither closed nor an error reply: result "
         << static_cast<int>(got.result) << ", reply '" << got.reply << "'";
}

// Every audit line of standard error is one JSON object; returns their count.
size_t count_audit_records(const std::string &stderr_text)
{
  const std::vector<std::string> records = audit_record_lines(stderr_text);
  for (const std::string &line : records) {
    json_object *record = json_tokener_parse(line.c_str());
    EXPECT_TRUE(json_object_is_type(record, json_type_object)) << line;
    json_object_put(record);
  }
  return records.size();
}

// The provider saw each of its requests exactly as the mix expects it:
// a failure may keep a request from going out, never change it.
void expect_upstream_unaltered(const std::vector<fake_request> &seen)
{
  for (const fake_request &request : seen) {
    const mix_request *match = nullptr;
    for (const mix_request &m : MIX)
      if (m.path != nullptr && request.path == m.path) match = &m;
    ASSERT_NE(match, nullptr) << "unexpected path " << request.path;
    SCOPED_TRACE(match->name);
    EXPECT_EQ(request.method, match->method);
    EXPECT_EQ(request.body, match->body);
    const std::string *authorization = request.header("authorization");
    EXPECT_TRUE(authorization != nullptr &&
                *authorization == match->authorization)
        << (authorization != nullptr ? *authorization : "<no header>");
  }
}

#ifdef ALLOC_FAIL_SHIM
constexpr const char *SHIM_PATH = ALLOC_FAIL_SHIM;
#else
constexpr const char *SHIM_PATH = nullptr;
#endif

class AllocFailureTest : public fake_provider_suite {
 protected:
  void SetUp() override
  {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer owns malloc: the shim cannot be "
                    "preloaded into a sanitized daemon (the normal build "
                    "runs this test)";
#endif
    if (SHIM_PATH == nullptr)
      GTEST_SKIP() << "this build has no alloc_fail_shim";
    fake_provider_suite::SetUp();
  }

  // One run with the Nth allocation failed. Returns whether the shim failed
  // one (false: N is past everything the run allocates).
  static bool run_with_failed_call(int n)
  {
    SCOPED_TRACE("failed call " + std::to_string(n));
    EXPECT_TRUE(fake_->reset());
    for (const mix_request &m : MIX) {
      if (m.method == nullptr) continue;
      fake_answer answer;
      if (m.streamed)
        answer.chunks.push_back({m.answer});
      else
        answer.body = m.answer;
      EXPECT_TRUE(fake_->script(m.method, m.path, answer));
    }
    daemon_config config;
    config.args = {"-d", "-g"};
    config.env = fake_->daemon_env();
    config.env.emplace_back("LD_PRELOAD", SHIM_PATH);
    config.env.emplace_back("VELTOD_TEST_FAIL_ALLOC", std::to_string(n));
    daemon_process daemon(config);
    if (!daemon.start()) {
      // A failure during start-up ends it the orderly way.
      EXPECT_TRUE(failure_injected(daemon)) << daemon.stderr_text();
      EXPECT_EQ(daemon.wait_exit(TEST_TIMEOUT_MS), 1) << daemon.stderr_text();
      return true;
    }

    size_t audited_served = 0;
    bool affected_seen = false;
    auto send_one = [&](const mix_request &m) {
      SCOPED_TRACE(m.name);
      const bool before = failure_injected(daemon);
      const request_outcome got = m.streamed ? send_streamed(daemon, m.request)
                                             : send_request(daemon, m.request);
      const bool affected = !before && failure_injected(daemon);
      if (affected) {
        affected_seen = true;
        if (!(got.result == read_result::ok && got.reply == m.reply)) {
          EXPECT_TRUE(is_failure_outcome(got)) << daemon.stderr_text();
        }
      } else {
        EXPECT_EQ(got.result, read_result::ok) << daemon.stderr_text();
        EXPECT_EQ(got.reply, m.reply);
        EXPECT_TRUE(got.hung_up_after);
        if (m.audited) audited_served++;
      }
      return affected;
    };
    for (const mix_request &m : MIX) send_one(m);
    // The request after the failure is served as usual: the failure cost
    // one request and left nothing behind. When the check itself met the
    // failure, the one after it is the proof.
    if (send_one(CHECK)) send_one(CHECK);

    expect_upstream_unaltered(fake_->requests());
    EXPECT_EQ(daemon.stop(), 0) << "no clean exit on SIGTERM\n"
                                << daemon.stderr_text();
    const std::string err = daemon.stderr_text();
    const size_t records = count_audit_records(err);
    EXPECT_GE(records, audited_served) << err;
    EXPECT_LE(records, audited_served + 1) << err;
    return failure_injected(daemon) || affected_seen;
  }
};

TEST_F(AllocFailureTest, EveryFailedAllocationCostsAtMostOneRequest)
{
  // Every N is tried, so that one run lists every path that mishandles a
  // failure; a fault that breaks each run stops it early.
  constexpr size_t MAX_FAULTY_RUNS = 5;
  std::vector<int> faulty;
  int n = 1;
  for (; n <= MAX_FAILED_CALL && faulty.size() < MAX_FAULTY_RUNS; n++) {
    const int failures_before = ::testing::UnitTest::GetInstance()
                                    ->current_test_info()
                                    ->result()
                                    ->total_part_count();
    const bool injected = run_with_failed_call(n);
    if (::testing::UnitTest::GetInstance()
            ->current_test_info()
            ->result()
            ->total_part_count() != failures_before)
      faulty.push_back(n);
    if (!injected) break;
  }
  std::string list;
  for (const int f : faulty) list += " " + std::to_string(f);
  EXPECT_TRUE(faulty.empty())
      << "runs with a fault (replay with VELTOD_TEST_FAIL_ALLOC=N):" << list;
  EXPECT_LE(n, MAX_FAILED_CALL) << "the runs did not come to an end";
  EXPECT_GT(n, 1) << "the shim failed nothing: is it preloaded?";
  std::cerr << "alloc failure: " << n - 1 << " allocations failed in turn\n";
}

}  // namespace

// ---- the HTTP door
// -----------------------------------------------------------

namespace {

// One request of the HTTP mix: the status it gets when nothing fails.
struct http_mix_request {
  const char *name;
  std::string request;
  int status;
};

std::vector<http_mix_request> http_mix()
{
  const std::string chat =
      R"({"model":"openai/gpt-t","messages":[{"role":"user","content":"hi"}]})";
  const std::string streamed =
      R"({"model":"groq/k","messages":[],"stream":true})";
  const std::string auth = "Authorization: Bearer sk-o\r\n";
  auto post = [](const std::string &path, const std::string &body,
                 const std::string &fields) {
    return "POST " + path +
           " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n" + fields + "\r\n" + body;
  };
  return {
      {"Chat", post("/v1/chat/completions", chat, auth), 200},
      {"StreamedChat", post("/v1/chat/completions", streamed, auth), 200},
      {"PassThrough",
       "GET /openai/v1/models HTTP/1.1\r\nHost: localhost\r\n" + auth + "\r\n",
       200},
      {"NotFound", "GET /v1/nothing HTTP/1.1\r\nHost: localhost\r\n\r\n", 404},
  };
}

// The status line's code of the one response the daemon sends on a new
// connection before it closes; 0 when it closes without one.
int http_status_of(const daemon_process &daemon, const std::string &request)
{
  const int fd = connect_to_daemon(daemon.socket_path());
  if (fd < 0) return 0;
  const std::string closing = request.substr(0, request.find("\r\n") + 2) +
                              "Connection: close\r\n" +
                              request.substr(request.find("\r\n") + 2);
  std::string got;
  if (write_all(fd, closing)) {
    char buffer[4096];
    for (;;) {
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, TEST_TIMEOUT_MS) <= 0) break;
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  if (got.rfind("HTTP/1.1 ", 0) != 0 || got.size() < 12) return 0;
  return std::stoi(got.substr(9, 3));
}

TEST_F(AllocFailureTest, EveryFailedAllocationCostsAtMostOneHttpRequest)
{
  std::vector<int> faulty;
  int n = 1;
  for (; n <= MAX_FAILED_CALL && faulty.size() < 5; n++) {
    SCOPED_TRACE("failed call " + std::to_string(n));
    const int failures_before = ::testing::UnitTest::GetInstance()
                                    ->current_test_info()
                                    ->result()
                                    ->total_part_count();
    ASSERT_TRUE(fake_->reset());
    fake_answer chat;
    chat.body = MIX[0].answer;
    ASSERT_TRUE(fake_->script("POST", "/v1/chat/completions", chat));
    fake_answer stream;
    stream.chunks.push_back({MIX[5].answer});
    ASSERT_TRUE(fake_->script("POST", "/openai/v1/chat/completions", stream));
    fake_answer list;
    list.body = MIX[4].answer;
    ASSERT_TRUE(fake_->script("GET", "/v1/models", list));
    daemon_config config;
    config.args = {"-d"};
    config.env = fake_->daemon_env();
    config.env.emplace_back("LD_PRELOAD", SHIM_PATH);
    config.env.emplace_back("VELTOD_TEST_FAIL_ALLOC", std::to_string(n));
    daemon_process daemon(config);
    if (!daemon.start()) {
      EXPECT_TRUE(failure_injected(daemon)) << daemon.stderr_text();
      EXPECT_EQ(daemon.wait_exit(TEST_TIMEOUT_MS), 1) << daemon.stderr_text();
      continue;
    }
    bool affected_seen = false;
    auto send_one = [&](const http_mix_request &m) {
      SCOPED_TRACE(m.name);
      const bool before = failure_injected(daemon);
      const int status = http_status_of(daemon, m.request);
      const bool affected = !before && failure_injected(daemon);
      affected_seen = affected_seen || affected;
      // The request that met the failure is closed or gets a 5xx; every
      // other one its usual answer.
      if (affected && status != m.status)
        EXPECT_TRUE(status == 0 || status >= 500) << status;
      else
        EXPECT_EQ(status, m.status) << daemon.stderr_text();
      return affected;
    };
    const std::vector<http_mix_request> mix = http_mix();
    for (const http_mix_request &m : mix) send_one(m);
    if (send_one(mix[0])) send_one(mix[0]);
    EXPECT_EQ(daemon.stop(), 0) << daemon.stderr_text();
    if (::testing::UnitTest::GetInstance()
            ->current_test_info()
            ->result()
            ->total_part_count() != failures_before)
      faulty.push_back(n);
    if (!failure_injected(daemon) && !affected_seen) break;
  }
  std::string list;
  for (const int f : faulty) list += " " + std::to_string(f);
  EXPECT_TRUE(faulty.empty())
      << "runs with a fault (replay with VELTOD_TEST_FAIL_ALLOC=N):" << list;
  EXPECT_LE(n, MAX_FAILED_CALL) << "the runs did not come to an end";
  EXPECT_GT(n, 1) << "the shim failed nothing: is it preloaded?";
  std::cerr << "alloc failure: " << n - 1
            << " allocations failed in turn on the HTTP door\n";
}

}  // namespace
