// Limits that hold, on the real daemon: a limits.toml rule refuses the chat
// that would pass it before any provider call, with its wait; token limits
// count what answers reported; SIGHUP reads the file again. After each
// refusal a chat of another program to the same row, and one to another
// row, are served.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/fake_provider_suite.h"
#include "support/http_client.h"
#include "support/replies.h"
#include "support/temp_dir.h"
#include "support/velto_run.h"

namespace {

// Sent by this test program, this chat falls under a rule with this program's exe and the row
// openai. GROQ_CHAT differs in its row only, so such a rule must let it through.
constexpr const char *OPENAI_CHAT =
    R"({"provider":"openai","token":"sk-l","model":"gpt-4o",)"
    R"("messages":[{"role":"user","content":"hi"}]})";
constexpr const char *GROQ_CHAT =
    R"({"provider":"groq","token":"sk-g","model":"k","messages":[]})";
// 1000 tokens in, 500 out.
constexpr const char *ANSWER =
    R"({"choices":[{"message":{"content":"ok"}}],)"
    R"("usage":{"prompt_tokens":1000,"completion_tokens":500}})";
// What the daemon makes of ANSWER: prompt_tokens come back as input_tokens and completion_tokens
// as output_tokens. One served chat therefore adds 1500 tokens to a day's count.
constexpr const char *REPLY =
    R"({"content":"ok","usage":{"input_tokens":1000,"output_tokens":500}})";

// The path of this test binary, which rules name as exe so that they bind the test's own requests
// and not those of the velto program.
std::string own_executable()
{
  // readlink writes no ending NUL, so the string is built from the returned length. A failure
  // returns -1 and gives "".
  char path[PATH_MAX];
  const ssize_t len = readlink("/proc/self/exe", path, sizeof path - 1);
  return len > 0 ? std::string(path, static_cast<size_t>(len)) : "";
}

// The "content" of a reply, or "".
std::string content_of(const std::string &reply)
{
  // A reply that does not parse gives a null object, in which the lookup finds nothing, so the
  // text stays empty. The found value belongs to parsed, so its text is copied before the put
  // frees it.
  json_object *parsed = json_tokener_parse(reply.c_str());
  json_object *content = nullptr;
  std::string text;
  if (json_object_object_get_ex(parsed, "content", &content))
    text = json_object_get_string(content);
  json_object_put(parsed);
  return text;
}

// The "retry_after" of a limited reply, or -1.
long retry_after_of(const std::string &reply)
{
  // A served reply has no such member, and its -1 then falls outside the range of 58 to 60 that
  // the per-minute tests ask for.
  json_object *parsed = json_tokener_parse(reply.c_str());
  json_object *wait = nullptr;
  long seconds = -1;
  if (json_object_object_get_ex(parsed, "retry_after", &wait))
    seconds = static_cast<long>(json_object_get_int64(wait));
  json_object_put(parsed);
  return seconds;
}

// Gives each test a home directory of its own for the limits file, and a fake provider that
// answers openai and groq chats alike. No limits file is written in SetUp: a test writes its rules
// before the start, or later with a SIGHUP.
class SpendLimitsTest : public fake_provider_suite {
 protected:
  void SetUp() override
  {
    fake_provider_suite::SetUp();
    fake_answer answer;
    answer.body = ANSWER;
    ASSERT_TRUE(fake_->script("POST", "/v1/chat/completions", answer));
    ASSERT_TRUE(fake_->script("POST", "/openai/v1/chat/completions", answer));
    ASSERT_EQ(system(("mkdir -p " + home_.path() + "/.config/veltod").c_str()),
              0);
  }

  // A failed ASSERT leaves only this helper; the calling test goes on with the failure recorded.
  void write_limits(const std::string &text)
  {
    ASSERT_TRUE(write_file_text(limits_path(), text));
  }
  std::string limits_path() const
  {
    return home_.path() + "/.config/veltod/limits.toml";
  }

  // HOME leads the daemon to the limits file under home_. The result can be null, so callers
  // assert on it before use.
  std::unique_ptr<daemon_process> start_with_limits(
      std::vector<std::string> args = {"-d"})
  {
    daemon_config config;
    config.args = std::move(args);
    config.env.emplace_back("HOME", home_.path());
    return start_daemon(std::move(config));
  }

  // A chat of velto's (another program) to openai, and one of this test's
  // to groq: both served, whatever limit refused this program's openai
  // chats.
  void expect_others_served(const daemon_process &daemon)
  {
    // velto runs as a process of its own, so its executable differs from the exe in the rule. Both
    // chats here reach the provider, so a test that counts provider requests must do so before
    // this call.
    velto_call call;
    call.args = {"raw"};
    call.input = OPENAI_CHAT;
    call.env = {{"HOME", daemon.home()}};
    const velto_result other_program = run_velto(call);
    EXPECT_EQ(other_program.status, 0) << other_program.err;
    EXPECT_EQ(other_program.out, std::string(REPLY) + "\n");
    EXPECT_EQ(send_request(daemon, GROQ_CHAT).reply, REPLY);
  }

  temp_dir home_;
};

TEST_F(SpendLimitsTest, RequestsPerMinuteRefuseTheNextWithItsWait)
{
  // The rule names a program and a row, and a chat must match both to count against it.
  write_limits("[[limit]]\nexe = \"" + own_executable() +
               "\"\nrow = \"openai\"\nrequests_per_minute = 2\n");
  auto daemon = start_with_limits({"-d", "-g"});
  ASSERT_NE(daemon, nullptr);
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(send_request(*daemon, OPENAI_CHAT).reply, REPLY);
  const std::string refused = send_request(*daemon, OPENAI_CHAT).reply;
  const long wait = retry_after_of(refused);
  // The first of the two frees a minute after it started.
  EXPECT_GE(wait, 58);
  // The wait is counted from the first chat, so the time spent on the chats since then shortens
  // it. The range allows about two seconds for that.
  EXPECT_LE(wait, 60);
  // The message must repeat the same wait as the retry_after member, whichever value in the range
  // it was.
  EXPECT_EQ(content_of(refused), "Limit Error: requests_per_minute 2 for " +
                                     own_executable() +
                                     " on openai reached; try again in " +
                                     std::to_string(wait) + " s");
  EXPECT_NE(refused.find(R"(","status":429,"retry_after":)" +
                         std::to_string(wait) + "}"),
            std::string::npos)
      << refused;
  // Only the two served chats arrived. This is checked before expect_others_served, which adds two
  // more.
  EXPECT_EQ(fake_->requests().size(), 2u);  // no provider call
  expect_others_served(*daemon);

  // Its record says so, and the ledger counts it apart.
  bool recorded = false;
  // Both texts must stand in one record line; found in separate records they would prove nothing
  // about the refused chat.
  for (const std::string &line : audit_record_lines(daemon->stderr_text()))
    recorded = recorded ||
               (line.find(R"("outcome": "limited")") != std::string::npos &&
                line.find(R"("limit": "requests_per_minute 2 for )") !=
                    std::string::npos);
  EXPECT_TRUE(recorded) << daemon->stderr_text();
  const std::string usage =
      send_request(*daemon, R"({"usage":true,"by":"row"})").reply;
  // The three requests are this program's two served chats and the one velto made in
  // expect_others_served. The refused chat appears under limited and is not among the three.
  EXPECT_NE(
      usage.find(R"({"row":"openai","requests":3,"errors":0,"limited":1,)"),
      std::string::npos)
      << usage;
}

TEST_F(SpendLimitsTest, EachHttpDoorAnswersALimitWith429InItsOwnForm)
{
  write_limits("[[limit]]\nexe = \"" + own_executable() +
               "\"\nrow = \"openai\"\nrequests_per_minute = 2\n");
  auto daemon = start_with_limits();
  ASSERT_NE(daemon, nullptr);
  // The doors share one rule and one count, though each has its own path, header fields and error
  // form.
  const struct {
    const char *path;
    const char *body;
    const char *fields;
    const char *refusal;  // how the door's error form begins
  } doors[] = {
      {"/v1/chat/completions",
       R"({"model":"openai/gpt-4o","messages":[{"role":"user","content":"hi"}]})",
       "Authorization: Bearer sk-l\r\n",
       R"({"error":{"message":"Limit Error: requests_per_minute 2 for )"},
      {"/v1/messages",
       R"({"model":"openai/gpt-4o","max_tokens":64,)"
       R"("messages":[{"role":"user","content":"hi"}]})",
       "anthropic-version: 2023-06-01\r\nx-api-key: sk-l\r\n",
       R"({"type":"error","error":{"type":"rate_limit_error",)"
       R"("message":"Limit Error: requests_per_minute 2 for )"},
  };
  // One chat through each door, then each is refused.
  for (const int round : {0, 1}) {
    // Round 0 sends one chat through each door, which makes two and fills the bound. In round 1
    // both doors must refuse, so a chat through one door counts against the other.
    for (const auto &door : doors) {
      SCOPED_TRACE(door.path);
      http_connection conn;
      ASSERT_TRUE(conn.open_unix(daemon->socket_path()));
      ASSERT_TRUE(conn.send(http_post(door.path, door.body, door.fields)));
      http_response response;
      ASSERT_TRUE(conn.read_response(&response));
      if (round == 0) {
        EXPECT_EQ(response.status, 200) << response.body;
        continue;
      }
      EXPECT_EQ(response.status, 429) << response.body;
      const std::string *wait = response.header("retry-after");
      ASSERT_NE(wait, nullptr);
      EXPECT_GE(std::stol(*wait), 58);
      EXPECT_LE(std::stol(*wait), 60);
      // rfind from position 0 matches only at the start, so this is a prefix test. The
      // executable's path and the wait follow the prefix.
      EXPECT_EQ(response.body.rfind(door.refusal, 0), 0u) << response.body;
      // The first door's prefix ends before its error type, so the type is looked for separately.
      EXPECT_NE(response.body.find("rate_limit_error"), std::string::npos)
          << response.body;
    }
  }
  EXPECT_EQ(fake_->requests().size(), 2u);
  expect_others_served(*daemon);
}

TEST_F(SpendLimitsTest, TokensPerDayCountWhatAnswersReported)
{
  // The second rule has no exe and so covers every program. Its bound of 5 is out of reach for
  // chats sent one at a time; it is there for the listing below.
  write_limits(
      "[[limit]]\nrow = \"openai\"\nexe = \"" + own_executable() +
      "\"\ntokens_per_day = 2000\n[[limit]]\nrow = \"groq\"\nconcurrent = 5\n");
  auto daemon = start_with_limits();
  ASSERT_NE(daemon, nullptr);
  // 1500 tokens, then 3000: the second starts while the day is under.
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(send_request(*daemon, OPENAI_CHAT).reply, REPLY);
  // The use before each chat decides: 0 and 1500 are under 2000, so two chats start, and at 3000
  // the third is refused.
  const std::string refused = send_request(*daemon, OPENAI_CHAT).reply;
  EXPECT_NE(refused.find("Limit Error: tokens_per_day 2000 for "),
            std::string::npos)
      << refused;
  // The day frees at the next UTC midnight.
  const long to_midnight = 86400 - static_cast<long>(time(nullptr) % 86400);
  // With 82800 seconds of the UTC day gone, for example, 3600 remain. The clock is read after the
  // refusal, so a small difference is allowed.
  EXPECT_LE(std::labs(retry_after_of(refused) - to_midnight), 2) << refused;
  expect_others_served(*daemon);

  // velto usage --limits shows each bound with its use.
  velto_call call;
  call.args = {"usage", "--limits"};
  call.env = {{"HOME", daemon->home()}};
  const velto_result shown = run_velto(call);
  EXPECT_EQ(shown.status, 0) << shown.err;
  // The use is still 3000 of 2000: the refused chat added nothing, and velto's 1500 tokens belong
  // to another program.
  EXPECT_NE(shown.out.find("\ntokens_per_day  " + own_executable() +
                           "  openai  3000  2000  "),
            std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("\nconcurrent      every program"),
            std::string::npos)
      << shown.out;
}

TEST_F(SpendLimitsTest, ConcurrentRequestsCountThoseStillRunning)
{
  write_limits("[[limit]]\nexe = \"" + own_executable() +
               "\"\nrow = \"openai\"\nconcurrent = 1\n");
  // The provider holds this answer back until release is called, which keeps the first chat
  // running for as long as the test needs.
  fake_answer held;
  held.headers = {{"Content-Type", "application/json"}};
  held.chunks = {{.body = ANSWER, .hold = true}};
  ASSERT_TRUE(fake_->script("POST", "/v1/chat/completions", held));
  auto daemon = start_with_limits();
  ASSERT_NE(daemon, nullptr);
  // The chat is sent over a bare connection, since send_request returns with the reply and none
  // comes while the answer is held.
  const int running = connect_to_daemon(daemon->socket_path());
  ASSERT_GE(running, 0);
  ASSERT_TRUE(write_all(running, encode_request_frame(OPENAI_CHAT)));
  // Without this wait the second chat could reach the daemon first and be the one that is served.
  ASSERT_TRUE(fake_->wait_for_held(1, TEST_TIMEOUT_MS));
  const std::string refused = send_request(*daemon, OPENAI_CHAT).reply;
  EXPECT_NE(refused.find("Limit Error: concurrent 1 for "), std::string::npos)
      << refused;
  // The end of a running chat can't be foretold, so the wait is a plain second.
  EXPECT_EQ(retry_after_of(refused), 1);
  ASSERT_TRUE(fake_->release());
  std::string reply;
  EXPECT_EQ(read_reply_frame(running, &reply, TEST_TIMEOUT_MS),
            read_result::ok);
  EXPECT_EQ(reply, REPLY);
  close(running);
  // Ended, it no longer counts.
  fake_answer answer;
  // An answer without a hold replaces the held one; otherwise the next chats would wait for a
  // release that never comes.
  answer.body = ANSWER;
  ASSERT_TRUE(fake_->script("POST", "/v1/chat/completions", answer));
  EXPECT_EQ(send_request(*daemon, OPENAI_CHAT).reply, REPLY);
  expect_others_served(*daemon);
}

TEST_F(SpendLimitsTest, SighupReadsTheLimitsAgainAndKeepsThemOnABadFile)
{
  // Started without a limits file, so the first chat below runs under no limit.
  auto daemon = start_with_limits();
  ASSERT_NE(daemon, nullptr);
  // Only text logged after the signal is searched. The last reload waits for the same line as the
  // first and would otherwise be satisfied by the old one.
  auto reload = [&](const char *line) {
    const size_t before = daemon->stderr_text().size();
    kill(daemon->pid(), SIGHUP);
    ASSERT_TRUE(poll_until(TEST_TIMEOUT_MS, [&] {
      return daemon->stderr_text().find(line, before) != std::string::npos;
    })) << daemon->stderr_text();
  };
  EXPECT_EQ(send_request(*daemon, OPENAI_CHAT).reply, REPLY);
  write_limits("[[limit]]\nexe = \"" + own_executable() +
               "\"\nrow = \"openai\"\nrequests_per_minute = 1\n");
  reload("prices, limits\n");
  // Served under a bound of 1, although another chat ran moments before: chats from before the
  // rule do not count against it. The next one is refused.
  EXPECT_EQ(send_request(*daemon, OPENAI_CHAT).reply, REPLY);
  EXPECT_NE(send_request(*daemon, OPENAI_CHAT).reply.find("Limit Error: "),
            std::string::npos);

  // A file that cannot be read keeps the limits in force.
  write_limits("[[limit]]\nrow = \"nowhere\"\nconcurrent = 1\n");
  reload("failed: limits\n");
  EXPECT_NE(daemon->stderr_text().find(
                "Warning: limits not reloaded: " + limits_path() +
                ", line 2: no row is named nowhere"),
            std::string::npos)
      << daemon->stderr_text();
  // Still refused, so the failed reload kept the old rule and also its count.
  EXPECT_NE(send_request(*daemon, OPENAI_CHAT).reply.find("Limit Error: "),
            std::string::npos);
  expect_others_served(*daemon);

  // No file, no limits.
  ASSERT_EQ(unlink(limits_path().c_str()), 0);
  // A missing file counts as a successful reload, unlike a bad one, and lifts the rule at once.
  reload("prices, limits\n");
  EXPECT_EQ(send_request(*daemon, OPENAI_CHAT).reply, REPLY);
}

TEST_F(SpendLimitsTest, ALimitsFileThatCannotBeReadStopsTheStart)
{
  const struct {
    const char *text;
    const char *why;
  } cases[] = {
      {"[[limit]]\nrow = \"openai\"\n", "line 1: a limit needs a bound"},
      {"[[limit]]\nrequests_per_minute = 0\n",
       "line 2: requests_per_minute must be a whole number from 1"},
      {"[[limit]]\ncost_per_day = -1\n",
       "line 2: cost_per_day must be dollars, not negative"},
      {"[[limit]]\nrpm = 5\n", "line 2: unknown member rpm"},
      {"[limit]\nconcurrent = 1\n", "line 1: only [[limit]] tables belong"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    write_limits(c.text);
    // Configured by hand because the daemon is expected to exit with status 1, so the start must
    // not wait for it to be ready.
    daemon_config config;
    config.args = {"-f"};
    config.wait_ready = false;
    config.env.emplace_back("HOME", home_.path());
    daemon_process daemon(config);
    ASSERT_TRUE(daemon.start());
    EXPECT_EQ(daemon.wait_exit(TEST_TIMEOUT_MS), 1);
    // A prefix test again: the error must be the first thing on stderr, and more text may follow
    // the reason.
    EXPECT_EQ(
        daemon.stderr_text().rfind(
            "Error: limits file refused: " + limits_path() + ", " + c.why, 0),
        0u)
        << daemon.stderr_text();
  }
}

}  // namespace
