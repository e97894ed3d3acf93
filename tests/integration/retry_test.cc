// Retries and fallbacks of the real daemon against the fake provider: which
// failures are tried again and after what wait, what the client then gets,
// the audit record of each attempt, and a second row answering when the
// first cannot.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/fake_provider_suite.h"
#include "support/replies.h"
#include "support/temp_dir.h"

namespace {

constexpr const char *OPENAI_PATH = "/v1/chat/completions";
constexpr const char *ANTHROPIC_PATH = "/v1/messages";

constexpr const char *CHAT =
    R"({"provider":"openai","token":"sk-client","model":"gpt-x",)"
    R"("messages":[{"role":"user","content":"q"}]})";
constexpr const char *OK_BODY = R"({"choices":[{"message":{"content":"ok"}}]})";
constexpr const char *OK_REPLY = R"({"content":"ok"})";

fake_answer answer(int status, header_list headers = {},
                   std::string body = R"({"error":"busy"})")
{
  fake_answer made;
  made.status = status;
  made.headers = std::move(headers);
  made.body = std::move(body);
  return made;
}

fake_answer ok_answer() { return answer(200, {}, OK_BODY); }

constexpr const char *ANTHROPIC_OK =
    R"({"content":[{"type":"text","text":"from b"}]})";

fake_answer reset_answer()
{
  fake_answer made;
  made.reset = true;
  return made;
}

// One audit record, as the members the tests look at show it.
struct seen_record {
  std::string provider;
  std::string status_code;
  std::string attempt;  // "" when the record has none
  std::string outcome;  // "" when the record has none
};

std::string member_text(json_object *record, const char *key)
{
  json_object *value = nullptr;
  if (!json_object_object_get_ex(record, key, &value)) return "";
  if (json_object_is_type(value, json_type_string))
    return json_object_get_string(value);
  return json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
}

std::vector<seen_record> records_of(const daemon_process &daemon)
{
  std::vector<seen_record> seen;
  for (const std::string &line : audit_record_lines(daemon.stderr_text())) {
    json_object *record = json_tokener_parse(line.c_str());
    EXPECT_NE(record, nullptr) << line;
    if (record == nullptr) continue;
    seen.push_back(
        {member_text(record, "provider"), member_text(record, "status_code"),
         member_text(record, "attempt"), member_text(record, "outcome")});
    json_object_put(record);
  }
  return seen;
}

std::string describe(const std::vector<seen_record> &records)
{
  std::string text;
  for (const seen_record &r : records)
    text += r.provider + " " + r.status_code + " attempt=" + r.attempt +
            " outcome=" + r.outcome + "\n";
  return text;
}

class RetryTest : public fake_provider_suite {
 protected:
  // -g for the records; the cap low enough that a wait past it is quick to
  // show.
  static std::unique_ptr<daemon_process> start_retrying_daemon(
      std::vector<std::pair<std::string, std::string>> env = {})
  {
    daemon_config config;
    config.args = {"-g"};
    config.env = {{"VELTOD_RETRY_MAX_WAIT", "2"}};
    for (auto &setting : env) config.env.push_back(std::move(setting));
    return start_daemon(std::move(config));
  }

  size_t requests_to(const std::string &path)
  {
    size_t count = 0;
    for (const fake_request &r : fake_->requests())
      if (r.path == path) count++;
    return count;
  }
  // After a fault: a chat to openai and one to anthropic are both served.
  static void expect_rows_served(const daemon_process &daemon)
  {
    ASSERT_TRUE(fake_->script("POST", OPENAI_PATH, ok_answer()));
    ASSERT_TRUE(
        fake_->script("POST", ANTHROPIC_PATH, answer(200, {}, ANTHROPIC_OK)));
    std::string reply;
    ASSERT_EQ(daemon.request(CHAT, &reply), read_result::ok);
    EXPECT_EQ(reply, OK_REPLY);
    ASSERT_EQ(
        daemon.request(R"({"provider":"anthropic","token":"t","messages":[]})",
                       &reply),
        read_result::ok);
    EXPECT_EQ(reply, R"({"content":"from b"})");
  }
};

struct retry_case {
  const char *name;
  const char *request;
  std::vector<fake_answer> answers;  // the fake's, in turn
  size_t attempts;                   // requests the fake must see
  long min_ms;                       // the reply comes no sooner
  std::string reply;
  // "status_code/attempt/outcome" of each record, in order; the request's
  // own record last.
  std::vector<std::string> records;
};

const char *const CHAT_RETRIES_1 =
    R"({"provider":"openai","token":"sk-client","model":"gpt-x","retries":1,)"
    R"("messages":[{"role":"user","content":"q"}]})";

const char *const CHAT_RETRIES_0 =
    R"({"provider":"openai","token":"sk-client","model":"gpt-x","retries":0,)"
    R"("messages":[{"role":"user","content":"q"}]})";

const retry_case retry_cases[] = {
    {"RateLimitedWaitsForRetryAfter",
     CHAT,
     {answer(429, {{"Retry-After", "1"}}), ok_answer()},
     2,
     1000,
     OK_REPLY,
     {"429/1/retried", "200/2/"}},
    {"UnavailableTwiceThenAnswers",
     CHAT,
     {answer(503), answer(503), ok_answer()},
     3,
     0,  // the backoff's jitter may come to nothing
     OK_REPLY,
     {"503/1/retried", "503/2/retried", "200/3/"}},
    // Every attempt overloaded: the last answer is the reply, with the wait
    // it asked for.
    {"OverloadedUntilRetriesRunOut",
     CHAT,
     {answer(529, {{"retry-after-ms", "250"}})},
     3,
     500,
     R"({"content":"Provider Error: \"busy\"","status":529,"retry_after":0.25})",
     {"529/1/retried", "529/2/retried", "529/3/"}},
    {"BadRequestIsNeverRetried",
     CHAT,
     {answer(400, {}, R"({"error":"bad"})"), ok_answer()},
     1,
     0,
     R"({"content":"Provider Error: \"bad\"","status":400})",
     {"400//"}},
    // A stream reset before any answer byte goes once more at once, as the
    // same attempt: no retry is spent and no record made for it.
    {"ResetBeforeAnyAnswerIsSentOnceMore",
     CHAT_RETRIES_0,
     {reset_answer(), ok_answer()},
     2,
     0,
     OK_REPLY,
     {"200//"}},
    // Reset again, it is a failure like any other, tried again as such.
    {"ResetTwiceIsThenRetried",
     CHAT,
     {reset_answer(), reset_answer(), ok_answer()},
     3,
     0,
     OK_REPLY,
     {"0/1/retried", "200/2/"}},
    // The daemon's cap is 2 s: a provider asking for 5 gets its error back
    // at once, as before retries.
    {"WaitBeyondTheCapEndsRetries",
     CHAT,
     {answer(429, {{"Retry-After", "5"}}), ok_answer()},
     1,
     0,
     R"({"content":"Provider Error: \"busy\"","status":429,"retry_after":5})",
     {"429//"}},
    {"RequestLowersTheRetries",
     CHAT_RETRIES_1,
     {answer(503), answer(503), ok_answer()},
     2,
     0,
     R"({"content":"Provider Error: \"busy\"","status":503})",
     {"503/1/retried", "503/2/"}},
    {"RetriesOffInTheRequest",
     R"({"provider":"openai","token":"t","retries":0,"messages":[]})",
     {answer(503), ok_answer()},
     1,
     0,
     R"({"content":"Provider Error: \"busy\"","status":503})",
     {"503//"}},
};

TEST_F(RetryTest, ProviderBehaviours)
{
  auto daemon = start_retrying_daemon();
  ASSERT_NE(daemon, nullptr);
  size_t records_before = 0;
  for (const retry_case &c : retry_cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_->reset());
    ASSERT_TRUE(fake_->script_sequence("POST", OPENAI_PATH, c.answers));
    const long long start = monotonic_ms();
    std::string reply;
    ASSERT_EQ(daemon->request(c.request, &reply), read_result::ok);
    EXPECT_GE(monotonic_ms() - start, c.min_ms);
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(fake_->requests().size(), c.attempts);
    // The daemon's keys stay out of the body on every attempt.
    for (const fake_request &r : fake_->requests())
      EXPECT_EQ(r.body.find("retries"), std::string::npos) << r.body;

    const std::vector<seen_record> all = records_of(*daemon);
    ASSERT_GE(all.size(), records_before);
    std::vector<std::string> got;
    for (size_t i = records_before; i < all.size(); i++) {
      EXPECT_EQ(all[i].provider, "openai");
      got.push_back(all[i].status_code + "/" + all[i].attempt + "/" +
                    all[i].outcome);
    }
    EXPECT_EQ(got, c.records) << describe(all);
    records_before = all.size();
  }
  // A clean exit: under the sanitizers, nothing an attempt held leaked.
  EXPECT_EQ(daemon->stop(), 0);
}

// The one resend of a stream reset unanswered goes on a connection of its
// own, and is no retry: with none asked for, a second reset is the reply. A
// relayed command, never tried again, is not sent again either. The row and
// another are served afterwards.
TEST_F(RetryTest, ResetStreamSentOnceMoreOnAnotherConnection)
{
  auto daemon = start_retrying_daemon();
  ASSERT_NE(daemon, nullptr);
  const char *const command =
      R"({"provider":"openai","token":"t","command":"x","retries":0})";
  struct resend_case {
    const char *name;
    const char *request;
    std::vector<fake_answer> answers;
    size_t calls;
    bool answered;
  };
  const resend_case cases[] = {
      {"ResentOnce", CHAT_RETRIES_0, {reset_answer(), ok_answer()}, 2, true},
      {"NotTwice",
       CHAT_RETRIES_0,
       {reset_answer(), reset_answer(), ok_answer()},
       2,
       false},
      {"CommandNotResent", command, {reset_answer(), ok_answer()}, 1, false},
  };
  for (const resend_case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_->reset());
    ASSERT_TRUE(fake_->script_sequence("POST", OPENAI_PATH, c.answers));
    std::string reply;
    ASSERT_EQ(daemon->request(c.request, &reply), read_result::ok);
    if (c.answered) {
      EXPECT_EQ(reply, OK_REPLY);
    } else {
      EXPECT_TRUE(is_transport_error(reply)) << reply;
    }
    const std::vector<fake_request> seen = fake_->requests();
    ASSERT_EQ(seen.size(), c.calls);
    if (c.calls == 2) {
      EXPECT_NE(seen[0].connection, seen[1].connection);
    }
  }
  expect_rows_served(*daemon);
  EXPECT_EQ(daemon->stop(), 0);
}

// A stream is tried again only until its first delta has gone out: a
// refusal before it is retried, a break after it is the client's answer.
TEST_F(RetryTest, StreamRetriedOnlyBeforeItsFirstDelta)
{
  auto daemon = start_retrying_daemon();
  ASSERT_NE(daemon, nullptr);
  const std::string request =
      R"({"provider":"openai","token":"t","stream":true,"retries":2,)"
      R"("messages":[{"role":"user","content":"q"}]})";
  fake_answer stream;
  stream.chunks = {{event(R"({"choices":[{"delta":{"content":"Hel"}}]})")},
                   {event(R"({"choices":[{"delta":{"content":"lo"}}]})")},
                   {"data: [DONE]\n\n"}};
  fake_answer broken = stream;
  broken.drop_after = 1;

  struct stream_case {
    const char *name;
    std::vector<fake_answer> answers;
    size_t attempts;
    std::vector<std::string> deltas;
    bool ends_in_error;
  };
  const stream_case cases[] = {
      {"RefusedBeforeTheFirstDelta",
       {answer(503), stream},
       2,
       {delta_of("Hel"), delta_of("lo")},
       false},
      {"BrokenAfterTheFirstDelta",
       {broken, stream},
       1,
       {delta_of("Hel")},
       true},
  };
  for (const stream_case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_->reset());
    ASSERT_TRUE(fake_->script_sequence("POST", OPENAI_PATH, c.answers));
    const int fd = connect_to_daemon(daemon->socket_path());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(fd, encode_request_frame(request)));
    const frames got = read_frames(fd);
    close(fd);
    ASSERT_EQ(got.payloads.size(), c.deltas.size() + 1);
    for (size_t i = 0; i < c.deltas.size(); i++)
      EXPECT_EQ(got.payloads[i], c.deltas[i]);
    const std::string &last = got.payloads.back();
    EXPECT_EQ(last.find("Provider error") != std::string::npos ||
                  last.find("Provider Error") != std::string::npos,
              c.ends_in_error)
        << last;
    EXPECT_EQ(fake_->requests().size(), c.attempts);
  }
  EXPECT_EQ(daemon->stop(), 0);
}

// The utime and stime of pid, in clock ticks.
long long cpu_ticks(pid_t pid)
{
  const std::vector<std::string> fields = proc_stat_fields(pid);
  if (fields.size() < 13) return -1;
  return std::stoll(fields[11]) + std::stoll(fields[12]);
}

// The wait is a deadline in the loop: the daemon sleeps in epoll meanwhile.
TEST_F(RetryTest, WaitingCostsNoCpu)
{
  auto daemon = start_retrying_daemon();
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE(fake_->script_sequence(
      "POST", OPENAI_PATH, {answer(429, {{"Retry-After", "2"}}), ok_answer()}));
  const int fd = connect_to_daemon(daemon->socket_path());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_all(fd, encode_request_frame(CHAT)));
  ASSERT_TRUE(fake_->wait_for_requests(1, TEST_TIMEOUT_MS));
  // Past the first answer's handling, well inside the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long long before = cpu_ticks(daemon->pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const long long after = cpu_ticks(daemon->pid());
  ASSERT_GE(before, 0);
  // A loop spinning through the wait would use about a second's worth.
  EXPECT_LE(after - before, sysconf(_SC_CLK_TCK) / 20);
  EXPECT_EQ(fake_->requests().size(), 1U);
  std::string reply;
  EXPECT_EQ(read_reply_frame(fd, &reply, TEST_TIMEOUT_MS), read_result::ok);
  EXPECT_EQ(reply, OK_REPLY);
  close(fd);
  EXPECT_EQ(daemon->stop(), 0);
}

// A client that leaves while its request waits to be tried again ends the
// wait: no further call, and the request's record says it was abandoned.
TEST_F(RetryTest, ClientLeavingDuringTheWaitEndsIt)
{
  auto daemon = start_retrying_daemon();
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE(fake_->script_sequence(
      "POST", OPENAI_PATH, {answer(429, {{"Retry-After", "1"}}), ok_answer()}));
  const int fd = connect_to_daemon(daemon->socket_path());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_all(fd, encode_request_frame(CHAT)));
  ASSERT_TRUE(fake_->wait_for_requests(1, TEST_TIMEOUT_MS));
  ASSERT_TRUE(poll_until(TEST_TIMEOUT_MS,
                         [&] { return records_of(*daemon).size() == 1; }));
  close(fd);
  ASSERT_TRUE(poll_until(TEST_TIMEOUT_MS, [&] {
    return records_of(*daemon).size() == 2;
  })) << describe(records_of(*daemon));
  // Past the end of the wait the provider has seen no second call.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(fake_->requests().size(), 1U);
  const std::vector<seen_record> all = records_of(*daemon);
  ASSERT_EQ(all.size(), 2U) << describe(all);
  EXPECT_EQ(all[0].outcome, "retried");
  EXPECT_EQ(all[1].outcome, "abandoned");
  // The daemon goes on serving.
  std::string reply;
  ASSERT_EQ(daemon->request(CHAT, &reply), read_result::ok);
  EXPECT_EQ(reply, OK_REPLY);
  EXPECT_EQ(daemon->stop(), 0);
}

// A retry runs with what is left of the request's time; that shorter limit
// is the attempt's own and goes nowhere else. The handle it ran on goes
// back to the pool and serves the next requests, which each take longer
// than the retry had but well within their own limit.
TEST_F(RetryTest, ShortenedLimitOfARetryStaysWithIt)
{
  auto daemon = start_retrying_daemon({{"VELTOD_REQUEST_TIMEOUT", "2"}});
  ASSERT_NE(daemon, nullptr);
  // The retry starts 1.5 s in, so it has about half a second.
  ASSERT_TRUE(fake_->script_sequence(
      "POST", OPENAI_PATH,
      {answer(429, {{"retry-after-ms", "1500"}}), ok_answer()}));
  std::string reply;
  ASSERT_EQ(daemon->request(CHAT, &reply), read_result::ok);
  ASSERT_EQ(reply, OK_REPLY);
  ASSERT_EQ(fake_->requests().size(), 2U);

  fake_answer slow = ok_answer();
  slow.delay_ms = 1000;
  fake_answer slow_stream;
  slow_stream.chunks = {
      {event(R"({"choices":[{"delta":{"content":"Hel"}}]})")},
      {event(R"({"choices":[{"delta":{"content":"lo"}}]})"), 1000},
      {"data: [DONE]\n\n"}};
  const struct {
    const char *name;
    const char *request;
    const fake_answer &provider;
    std::vector<std::string> frames;
  } cases[] = {
      {"ChatWithoutRetries",
       R"({"provider":"openai","token":"t","retries":0,"messages":[]})",
       slow,
       {OK_REPLY}},
      {"Stream",
       R"({"provider":"openai","token":"t","stream":true,"messages":[]})",
       slow_stream,
       {delta_of("Hel"), delta_of("lo"), R"({"content":"Hello"})"}},
      // Cut short, it would be tried again.
      {"ChatWithRetries", CHAT, slow, {OK_REPLY}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_->reset());
    ASSERT_TRUE(fake_->script("POST", OPENAI_PATH, c.provider));
    const int fd = connect_to_daemon(daemon->socket_path());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(fd, encode_request_frame(c.request)));
    const frames got = read_frames(fd);
    close(fd);
    EXPECT_EQ(got.payloads, c.frames);
    EXPECT_EQ(fake_->requests().size(), 1U);
  }
  // Another row is served as well.
  expect_rows_served(*daemon);
  EXPECT_EQ(daemon->stop(), 0);
}

class FallbackTest : public RetryTest {
 protected:
  void SetUp() override
  {
    RetryTest::SetUp();
    keys_path_ = keys_dir_.path() + "/keys";
    write_keys("anthropic=sk-daemon-ant\n");
  }

  void write_keys(const char *lines)
  {
    FILE *file = fopen(keys_path_.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs(lines, file);
    fclose(file);
    ASSERT_EQ(chmod(keys_path_.c_str(), 0600), 0);
  }

  temp_dir keys_dir_;
  std::string keys_path_;
};

TEST_F(FallbackTest, NextRowAnswersWhenTheFirstRefuses)
{
  auto daemon =
      start_retrying_daemon({{"VELTOD_KEYS_FILE", keys_path_},
                             {"VELTOD_OPENAI_FALLBACK", "anthropic:claude-d"}});
  ASSERT_NE(daemon, nullptr);

  struct fallback_case {
    const char *name;
    const char *request;
    std::vector<fake_answer> first_row;
    size_t first_attempts;
    size_t fallback_attempts;
    const char *model_sent;  // the model the second row was asked for
    std::string reply;
    // "provider/status_code/attempt/outcome" of each record, in order.
    std::vector<std::string> records;
  };
  const fallback_case cases[] = {
      // A row without a key (mistral) is passed over: it could only refuse.
      {"RequestNamesItsFallbacks",
       R"({"provider":"openai","token":"sk-client","retries":0,)"
       R"("fallback":[{"provider":"mistral"},)"
       R"({"provider":"anthropic","model":"claude-x"}],)"
       R"("messages":[{"role":"user","content":"q"}]})",
       {answer(503)},
       1,
       1,
       "claude-x",
       R"({"content":"from b","provider":"anthropic","model":"claude-x"})",
       {"openai/503/1/retried", "anthropic/200/2/"}},
      {"RowDefaultAfterRetries",
       CHAT_RETRIES_1,
       {answer(503)},
       2,
       1,
       "claude-d",
       R"({"content":"from b","provider":"anthropic","model":"claude-d"})",
       {"openai/503/1/retried", "openai/503/2/retried", "anthropic/200/3/"}},
      {"RefusalThatIsNoOutageStays",
       CHAT,
       {answer(401, {}, R"({"error":"key"})")},
       1,
       0,
       nullptr,
       R"({"content":"Provider Error: \"key\"","status":401})",
       {"openai/401//"}},
      {"EmptyListTurnsTheDefaultOff",
       R"({"provider":"openai","token":"t","retries":0,"fallback":[],)"
       R"("messages":[{"role":"user","content":"q"}]})",
       {answer(503)},
       1,
       0,
       nullptr,
       R"({"content":"Provider Error: \"busy\"","status":503})",
       {"openai/503//"}},
  };
  size_t records_before = 0;
  for (const fallback_case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_->reset());
    ASSERT_TRUE(fake_->script_sequence("POST", OPENAI_PATH, c.first_row));
    ASSERT_TRUE(
        fake_->script("POST", ANTHROPIC_PATH, answer(200, {}, ANTHROPIC_OK)));
    std::string reply;
    ASSERT_EQ(daemon->request(c.request, &reply), read_result::ok);
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(requests_to(OPENAI_PATH), c.first_attempts);

    const std::vector<seen_record> all = records_of(*daemon);
    ASSERT_GE(all.size(), records_before);
    std::vector<std::string> got;
    for (size_t i = records_before; i < all.size(); i++)
      got.push_back(all[i].provider + "/" + all[i].status_code + "/" +
                    all[i].attempt + "/" + all[i].outcome);
    EXPECT_EQ(got, c.records) << describe(all);
    records_before = all.size();

    ASSERT_EQ(requests_to(ANTHROPIC_PATH), c.fallback_attempts);
    if (c.fallback_attempts == 0) continue;
    const fake_request second = fake_->requests().back();
    // The daemon's key for that row; the client's token was for openai.
    ASSERT_NE(second.header("x-api-key"), nullptr);
    EXPECT_EQ(*second.header("x-api-key"), "sk-daemon-ant");
    EXPECT_EQ(second.body.find("sk-client"), std::string::npos);
    EXPECT_EQ(second.body.find("fallback"), std::string::npos);
    EXPECT_NE(second.body.find(std::string("\"model\":\"") + c.model_sent),
              std::string::npos)
        << second.body;
  }
  EXPECT_EQ(daemon->stop(), 0);
}

// A request whose own time ran out in its last attempt ends with that
// attempt's failure: no fallback row is started with nothing left of it.
// The retry after 0.7 s has the request's last 0.3 s, which libcurl's own
// limit ends as the provider keeps it waiting.
TEST_F(FallbackTest, NoFallbackOnceTheRequestsTimeHasRunOut)
{
  auto daemon =
      start_retrying_daemon({{"VELTOD_KEYS_FILE", keys_path_},
                             {"VELTOD_OPENAI_FALLBACK", "anthropic:claude-d"},
                             {"VELTOD_REQUEST_TIMEOUT", "1"}});
  ASSERT_NE(daemon, nullptr);
  fake_answer silent;
  silent.never = true;
  ASSERT_TRUE(fake_->script_sequence(
      "POST", OPENAI_PATH, {answer(429, {{"retry-after-ms", "700"}}), silent}));
  ASSERT_TRUE(
      fake_->script("POST", ANTHROPIC_PATH, answer(200, {}, ANTHROPIC_OK)));
  std::string reply;
  ASSERT_EQ(daemon->request(CHAT, &reply), read_result::ok);
  EXPECT_TRUE(is_transport_error(reply)) << reply;
  EXPECT_EQ(requests_to(OPENAI_PATH), 2U);
  EXPECT_EQ(requests_to(ANTHROPIC_PATH), 0U);
  std::vector<std::string> got;
  for (const seen_record &r : records_of(*daemon))
    got.push_back(r.provider + "/" + r.status_code + "/" + r.attempt + "/" +
                  r.outcome);
  EXPECT_EQ(got,
            (std::vector<std::string>{"openai/429/1/retried", "openai/0/2/"}))
      << describe(records_of(*daemon));
  expect_rows_served(*daemon);
  EXPECT_EQ(daemon->stop(), 0);
}

// Whatever kind of reply the fallback row's answer makes (a streamed one,
// a failed transfer's error, a relayed backend answer), it names the row
// and model that gave it, as a chat reply does.
TEST_F(FallbackTest, EveryKindOfReplyNamesTheRowThatGaveIt)
{
  write_keys("anthropic=sk-daemon-ant\nvelto=sk-velto\n");
  auto daemon =
      start_retrying_daemon({{"VELTOD_KEYS_FILE", keys_path_},
                             {"VELTOD_OPENAI_FALLBACK", "anthropic:claude-d"}});
  ASSERT_NE(daemon, nullptr);
  fake_answer stream;
  stream.chunks = {
      {anthropic_event("content_block_start",
                       R"({"type":"content_block_start","index":0,)"
                       R"("content_block":{"type":"text","text":""}})")},
      {anthropic_event("content_block_delta",
                       R"({"type":"content_block_delta","index":0,)"
                       R"("delta":{"type":"text_delta","text":"from b"}})")},
      {anthropic_event("message_stop", R"({"type":"message_stop"})")}};
  const fake_answer relayed = answer(200, {}, R"({"content":"from v"})");
  struct kind_case {
    const char *name;
    const char *request;
    const char *fallback_path;
    fake_answer fallback_answer;
    std::vector<std::string> deltas;
    std::string reply_start;
    std::string reply_end;
    size_t fallback_calls;
  };
  const kind_case cases[] = {
      {"Streamed",
       R"({"provider":"openai","token":"t","stream":true,"retries":0,)"
       R"("messages":[{"role":"user","content":"q"}]})",
       ANTHROPIC_PATH,
       stream,
       {delta_of("from b")},
       R"({"content":"from b",)",
       R"("provider":"anthropic","model":"claude-d"})",
       1},
      // A stream reset before any answer byte is sent once more.
      {"TransferFailed",
       R"({"provider":"openai","token":"t","retries":0,)"
       R"("messages":[{"role":"user","content":"q"}]})",
       ANTHROPIC_PATH,
       reset_answer(),
       {},
       R"({"error":"Provider error: )",
       R"(","provider":"anthropic","model":"claude-d"})",
       2},
      {"RelayedBackendAnswer",
       R"({"provider":"openai","token":"t","retries":0,)"
       R"("fallback":[{"provider":"velto","model":"v-1"}],)"
       R"("messages":[{"role":"user","content":"q"}]})",
       "/api/chat",
       relayed,
       {},
       R"({"content":"from v",)",
       R"("provider":"velto","model":"v-1"})",
       1},
  };
  for (const kind_case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_->reset());
    ASSERT_TRUE(fake_->script("POST", OPENAI_PATH, answer(503)));
    ASSERT_TRUE(fake_->script("POST", c.fallback_path, c.fallback_answer));
    const int fd = connect_to_daemon(daemon->socket_path());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(fd, encode_request_frame(c.request)));
    const frames got = read_frames(fd);
    close(fd);
    ASSERT_EQ(got.payloads.size(), c.deltas.size() + 1);
    for (size_t i = 0; i < c.deltas.size(); i++)
      EXPECT_EQ(got.payloads[i], c.deltas[i]);
    const std::string &last = got.payloads.back();
    EXPECT_EQ(last.rfind(c.reply_start, 0), 0U) << last;
    ASSERT_GE(last.size(), c.reply_end.size()) << last;
    EXPECT_EQ(last.substr(last.size() - c.reply_end.size()), c.reply_end)
        << last;
    EXPECT_EQ(requests_to(c.fallback_path), c.fallback_calls);
  }
  expect_rows_served(*daemon);
  EXPECT_EQ(daemon->stop(), 0);
}

// A request whose attempt keys have the wrong form is answered at once,
// without a provider call.
TEST_F(RetryTest, MalformedAttemptKeysAreRefused)
{
  auto daemon = start_retrying_daemon();
  ASSERT_NE(daemon, nullptr);
  const struct {
    const char *name;
    const char *keys;
    const char *reply;
  } cases[] = {
      {"NegativeRetries", R"("retries":-1)",
       R"({"content":"Request Error: retries must be a whole number from 0","status":400})"},
      {"RetriesAsText", R"("retries":"2")",
       R"({"content":"Request Error: retries must be a whole number from 0","status":400})"},
      {"FallbackNotAList", R"("fallback":{"provider":"groq"})",
       R"({"content":"Request Error: fallback must be an array","status":400})"},
      {"UnknownFallbackRow", R"("fallback":[{"provider":"nosuch"}])",
       R"({"content":"Request Error: fallback[0].provider is no known provider","status":400})"},
      {"FallbackRowNamedTwice",
       R"("fallback":[{"provider":"groq"},{"provider":"groq","model":"m"}])",
       R"({"content":"Request Error: fallback[1].provider names a provider already in the chain","status":400})"},
      {"FallbackToTheRequestsOwnRow", R"("fallback":[{"provider":"openai"}])",
       R"({"content":"Request Error: fallback[0].provider names a provider already in the chain","status":400})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply;
    ASSERT_EQ(
        daemon->request(std::string(R"({"provider":"openai","token":"t",)") +
                            c.keys + R"(,"messages":[]})",
                        &reply),
        read_result::ok);
    EXPECT_EQ(reply, c.reply);
  }
  EXPECT_TRUE(fake_->requests().empty());
  // Requests that are well formed are served, on that row and another.
  expect_rows_served(*daemon);
  EXPECT_EQ(daemon->stop(), 0);
}

// Sends request from count clients at once; the replies, in the order the
// clients connected.
std::vector<std::string> from_many_clients(const daemon_process &daemon,
                                           const std::string &request,
                                           size_t count)
{
  std::vector<int> fds;
  for (size_t i = 0; i < count; i++) {
    const int fd = connect_to_daemon(daemon.socket_path());
    EXPECT_GE(fd, 0);
    if (fd < 0) break;
    EXPECT_TRUE(write_all(fd, encode_request_frame(request)));
    fds.push_back(fd);
  }
  std::vector<std::string> replies;
  for (const int fd : fds) {
    std::string reply;
    EXPECT_EQ(read_reply_frame(fd, &reply, TEST_TIMEOUT_MS), read_result::ok);
    replies.push_back(reply);
    close(fd);
  }
  return replies;
}

// A provider that turns every call away, asking for no wait at all, is not
// sent several calls for each request: each row's retries stay within its
// budget (a fifth of its requests, on top of a reserve of 10 and one more
// a second), however many retries the daemon allows and however long the
// chain of rows. No row is called twice by one request's chain.
TEST_F(FallbackTest, RetriesToARowInTroubleStayWithinItsBudget)
{
  write_keys(
      "groq=sk-groq\nopenrouter=sk-router\nperplexity=sk-pplx\n"
      "anthropic=sk-daemon-ant\n");
  const fake_answer busy = answer(503, {{"Retry-After", "0"}});
  const std::string busy_reply =
      R"({"content":"Provider Error: \"busy\"","status":503,"retry_after":0})";
  struct storm_case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> env;
    size_t clients;
    std::vector<const char *> paths;  // the chain's rows, in turn
    std::string reply;                // every client's
  };
  const storm_case cases[] = {
      {"ManyClientsOneRow", {}, 200, {OPENAI_PATH}, busy_reply},
      // The chain comes back to its first row, and ends there.
      {"MostRetriesAlongAChain",
       {{"VELTOD_RETRIES", "10"},
        {"VELTOD_OPENAI_FALLBACK", "groq"},
        {"VELTOD_GROQ_FALLBACK", "openrouter"},
        {"VELTOD_OPENROUTER_FALLBACK", "perplexity"},
        {"VELTOD_PERPLEXITY_FALLBACK", "openai"}},
       100,
       {OPENAI_PATH, "/openai/v1/chat/completions", "/api/v1/chat/completions",
        "/chat/completions"},
       R"({"content":"Provider Error: \"busy\"","status":503,"retry_after":0,)"
       R"("provider":"perplexity","model":"sonar-pro"})"},
  };
  for (const storm_case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_->reset());
    for (const char *path : c.paths)
      ASSERT_TRUE(fake_->script("POST", path, busy));
    std::vector<std::pair<std::string, std::string>> env = c.env;
    // Only the budget holds the calls back here.
    env.push_back({"VELTOD_CIRCUIT_OPEN_AFTER", "0"});
    env.push_back({"VELTOD_KEYS_FILE", keys_path_});
    auto daemon = start_retrying_daemon(env);
    ASSERT_NE(daemon, nullptr);

    const long long start = monotonic_ms();
    const std::vector<std::string> replies =
        from_many_clients(*daemon, CHAT, c.clients);
    const long long seconds = (monotonic_ms() - start) / 1000 + 1;
    ASSERT_EQ(replies.size(), c.clients);
    for (const std::string &reply : replies) EXPECT_EQ(reply, c.reply);
    for (const char *path : c.paths) {
      SCOPED_TRACE(path);
      const size_t calls = requests_to(path);
      // Every request reached the row; some were retried, from the reserve
      // at least.
      EXPECT_GE(calls, c.clients + 10);
      EXPECT_LE(calls, c.clients + c.clients / 5 + 10 + seconds);
    }

    // Once the provider answers again, so does the daemon, on that row and
    // another.
    expect_rows_served(*daemon);
    EXPECT_EQ(daemon->stop(), 0);
  }
}

// A row whose every call has failed for a while is sent nothing: its
// requests are answered at once with an error that says so and when the
// row is tried again, or go to their fallback. Once that time is up one
// call goes, and an answer closes the circuit.
TEST_F(FallbackTest, CircuitOpensAfterAWhileOfFailuresAndClosesOnAnAnswer)
{
  auto daemon =
      start_retrying_daemon({{"VELTOD_KEYS_FILE", keys_path_},
                             {"VELTOD_OPENAI_FALLBACK", "anthropic:claude-d"},
                             {"VELTOD_CIRCUIT_OPEN_AFTER", "1"},
                             {"VELTOD_CIRCUIT_WAIT", "1"}});
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE(fake_->script("POST", OPENAI_PATH, answer(503)));
  ASSERT_TRUE(
      fake_->script("POST", ANTHROPIC_PATH, answer(200, {}, ANTHROPIC_OK)));
  const std::string once =
      R"({"provider":"openai","token":"t","retries":0,"fallback":[],)"
      R"("messages":[]})";
  const std::string open_reply_start =
      R"({ "error": "Provider error: circuit open for openai: )";
  // Failed calls, a fifth of a second apart, until the circuit opens: at
  // least five of them, over at least a second.
  std::string reply;
  size_t calls = 0;
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(daemon->request(once, &reply), read_result::ok);
    if (reply.starts_with(open_reply_start)) break;
    EXPECT_EQ(reply, R"({"content":"Provider Error: \"busy\"","status":503})");
    calls = requests_to(OPENAI_PATH);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(reply, open_reply_start +
                       R"(its calls kept failing, so none is sent for now; )"
                       R"(next try in 1 s", "retry_after": 1 })");
  EXPECT_GE(calls, 5U);
  EXPECT_EQ(requests_to(OPENAI_PATH), calls);
  EXPECT_NE(daemon->stderr_text().find(
                "Warning: provider openai: circuit open, its calls kept "
                "failing: none is sent for 1 s\n"),
            std::string::npos);

  // Meanwhile another row is served, and a chain goes on to it at once.
  ASSERT_EQ(
      daemon->request(R"({"provider":"anthropic","token":"t","messages":[]})",
                      &reply),
      read_result::ok);
  EXPECT_EQ(reply, R"({"content":"from b"})");
  ASSERT_EQ(daemon->request(CHAT, &reply), read_result::ok);
  EXPECT_EQ(
      reply,
      R"({"content":"from b","provider":"anthropic","model":"claude-d"})");
  EXPECT_EQ(requests_to(OPENAI_PATH), calls);

  // The provider is back: after the wait one call goes, and its answer
  // closes the circuit for the calls after it.
  ASSERT_TRUE(fake_->script("POST", OPENAI_PATH, ok_answer()));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(daemon->request(CHAT, &reply), read_result::ok);
    EXPECT_EQ(reply, OK_REPLY);
  }
  EXPECT_EQ(requests_to(OPENAI_PATH), calls + 2);
  EXPECT_EQ(daemon->stop(), 0);
}

}  // namespace
