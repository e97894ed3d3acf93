// The usage ledger of the real daemon: what chats add to it, kept in its
// file across a reload and a restart, costed at the shipped prices (a model
// without a price flagged, never free), told apart by the executable that
// asked; the usage request that reads it, and velto usage.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/fake_provider_suite.h"
#include "support/temp_dir.h"
#include "support/velto_run.h"

namespace {

struct parsed {
  json_object *value;
  explicit parsed(const std::string &text)
      : value(json_tokener_parse(text.c_str()))
  {
  }
  ~parsed() { json_object_put(value); }
  parsed(const parsed &) = delete;
  parsed &operator=(const parsed &) = delete;
};

json_object *at(json_object *object, const char *key)
{
  json_object *value = nullptr;
  json_object_object_get_ex(object, key, &value);
  return value;
}

int64_t count_at(json_object *object, const char *key)
{
  return json_object_get_int64(at(object, key));
}

std::string chat(const char *model)
{
  return std::string(R"({"provider":"openai","token":"sk-u","model":")") +
         model + R"(","messages":[{"role":"user","content":"hi"}]})";
}

// 1000 tokens in, 200 of them cached, 500 out: at the shipped price of
// gpt-4o (2.50, cached 1.25, output 10.00 dollars per million) 0.00725.
constexpr const char *COUNTED_ANSWER =
    R"({"choices":[{"message":{"content":"ok"}}],"usage":{"prompt_tokens":1000,)"
    R"("completion_tokens":500,"prompt_tokens_details":{"cached_tokens":200}}})";
constexpr double GPT_4O_CHAT_COST = 0.00725;

class UsageTest : public fake_provider_suite {
 protected:
  void SetUp() override
  {
    fake_provider_suite::SetUp();
    fake_answer answer;
    answer.body = COUNTED_ANSWER;
    ASSERT_TRUE(fake_->script("POST", "/v1/chat/completions", answer));
  }

  // A daemon whose HOME is home_, so that a second one finds the first's
  // ledger.
  std::unique_ptr<daemon_process> start_in_home()
  {
    daemon_config config;
    config.env.emplace_back("HOME", home_.path());
    return start_daemon(std::move(config));
  }

  static void send_chat(const daemon_process &daemon, const char *model)
  {
    EXPECT_EQ(send_request(daemon, chat(model)).reply,
              R"({"content":"ok","usage":{"input_tokens":1000,)"
              R"("output_tokens":500,"cached_tokens":200}})");
  }

  static std::string usage(const daemon_process &daemon,
                           const std::string &query)
  {
    return send_request(daemon, R"({"usage":true)" + query + "}").reply;
  }

  temp_dir home_;
};

// The one line of a reply grouped by day (today's), or null.
json_object *only_line(json_object *reply)
{
  json_object *lines = at(at(reply, "usage"), "lines");
  if (json_object_array_length(lines) != 1) return nullptr;
  return json_object_array_get_idx(lines, 0);
}

TEST_F(UsageTest, LastsAcrossReloadAndRestartCostedAtTheShippedPrices)
{
  {
    auto daemon = start_in_home();
    ASSERT_NE(daemon, nullptr);
    send_chat(*daemon, "gpt-4o");
    send_chat(*daemon, "gpt-4o");
    // A reload keeps what the ledger holds.
    kill(daemon->pid(), SIGHUP);
    ASSERT_TRUE(daemon->wait_for_stderr("reloaded on SIGHUP", TEST_TIMEOUT_MS));
    parsed reply(usage(*daemon, R"(,"by":"day")"));
    json_object *line = only_line(reply.value);
    ASSERT_NE(line, nullptr) << usage(*daemon, R"(,"by":"day")");
    EXPECT_EQ(count_at(line, "requests"), 2);
    EXPECT_EQ(daemon->stop(), 0);
  }
  const std::string file = home_.path() + "/.local/state/veltod/usage.db";
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto daemon = start_in_home();
  ASSERT_NE(daemon, nullptr);
  send_chat(*daemon, "gpt-4o");
  send_chat(*daemon, "gpt-unlisted");

  parsed by_day(usage(*daemon, R"(,"by":"day","since":"1d")"));
  json_object *day = only_line(by_day.value);
  ASSERT_NE(day, nullptr);
  EXPECT_EQ(count_at(day, "requests"), 4);
  EXPECT_EQ(count_at(day, "errors"), 0);
  EXPECT_EQ(count_at(day, "input_tokens"), 4000);
  EXPECT_EQ(count_at(day, "output_tokens"), 2000);
  EXPECT_EQ(count_at(day, "cached_tokens"), 800);
  EXPECT_EQ(count_at(day, "unpriced"), 1);
  EXPECT_NEAR(json_object_get_double(at(day, "cost")), 3 * GPT_4O_CHAT_COST,
              1e-9);

  // By model, the unpriced one has no cost at all, not 0.
  parsed by_model(usage(*daemon, R"(,"by":"model")"));
  json_object *lines = at(at(by_model.value, "usage"), "lines");
  ASSERT_EQ(json_object_array_length(lines), 2u);
  json_object *priced = json_object_array_get_idx(lines, 0);
  json_object *unpriced = json_object_array_get_idx(lines, 1);
  EXPECT_STREQ(json_object_get_string(at(priced, "model")), "gpt-4o");
  EXPECT_EQ(count_at(priced, "requests"), 3);
  EXPECT_EQ(count_at(priced, "unpriced"), 0);
  EXPECT_STREQ(json_object_get_string(at(at(priced, "price"), "taken")),
               "2025-04-14");
  EXPECT_STREQ(json_object_get_string(at(unpriced, "model")), "gpt-unlisted");
  EXPECT_TRUE(json_object_object_get_ex(unpriced, "cost", nullptr));
  EXPECT_EQ(at(unpriced, "cost"), nullptr);  // JSON null
  EXPECT_EQ(count_at(unpriced, "unpriced"), 1);
  EXPECT_EQ(at(unpriced, "price"), nullptr);

  // velto shows the same, and says which cost is unknown.
  velto_call call;
  call.args = {"usage", "--by", "model"};
  call.env = {{"HOME", daemon->home()}};
  const velto_result shown = run_velto(call);
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("openai gpt-unlisted"), std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("unpriced\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("$0.02175 + 1 unpriced"), std::string::npos)
      << shown.out;
}

// Each executable that asked has its own lines: this test's own program
// and velto.
TEST_F(UsageTest, TellsTheProgramsThatAskedApart)
{
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  send_chat(*daemon, "gpt-4o");
  velto_call call;
  call.args = {"raw"};
  call.input = chat("gpt-4o");
  call.env = {{"HOME", daemon->home()}};
  const velto_result sent = run_velto(call);
  EXPECT_EQ(sent.status, 0) << sent.err;

  parsed reply(usage(*daemon, ""));
  json_object *lines = at(at(reply.value, "usage"), "lines");
  ASSERT_EQ(json_object_array_length(lines), 2u)
      << json_object_to_json_string(reply.value);
  char own[PATH_MAX];
  const ssize_t len = readlink("/proc/self/exe", own, sizeof own - 1);
  ASSERT_GT(len, 0);
  own[len] = '\0';
  char velto[PATH_MAX];
  ASSERT_NE(realpath(VELTO_BINARY, velto), nullptr);
  std::vector<std::string> exes;
  for (size_t i = 0; i < 2; i++) {
    json_object *line = json_object_array_get_idx(lines, i);
    exes.emplace_back(json_object_get_string(at(line, "exe")));
    EXPECT_EQ(count_at(line, "requests"), 1);
  }
  std::sort(exes.begin(), exes.end());
  std::vector<std::string> want = {own, velto};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(exes, want);
}

TEST_F(UsageTest, QueriesItCannotReadAreRefused)
{
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  const struct {
    const char *query;
    const char *reply;
  } cases[] = {
      {R"(,"since":"last week")",
       R"x({"content":"Request Error: since must be a day (2026-12-01) or a )x"
       R"x(number of days (7d)","status":400})x"},
      {R"(,"since":"2026-02-30")",
       R"x({"content":"Request Error: since must be a day (2026-12-01) or a )x"
       R"x(number of days (7d)","status":400})x"},
      {R"(,"by":"user")",
       R"({"content":"Request Error: by must be exe, row, model or day",)"
       R"("status":400})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(usage(*daemon, c.query), c.reply);
  }
  // The daemon serves on: a chat, then the ledger with it.
  send_chat(*daemon, "gpt-4o");
  parsed reply(usage(*daemon, R"(,"since":"7d","by":"row")"));
  json_object *line = only_line(reply.value);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(json_object_get_string(at(line, "row")), "openai");

  velto_call call;
  call.args = {"usage", "--since", "yesterday"};
  call.env = {{"HOME", daemon->home()}};
  const velto_result refused = run_velto(call);
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("since must be a day"), std::string::npos)
      << refused.err;
}

// A ledger file that is a symbolic link, or that others may read, is not
// taken: the daemon does not start, and says why.
TEST_F(UsageTest, RefusesALedgerFileThatIsNotPrivate)
{
  const struct {
    const char *name;
    bool is_link;
    mode_t mode;
    const char *why;
  } cases[] = {
      {"SymbolicLink", true, 0600, "it is a symbolic link"},
      {"ReadableByOthers", false, 0644, "has mode 0644"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir home;
    const std::string folder = home.path() + "/.local/state/veltod";
    ASSERT_EQ(system(("mkdir -p " + folder).c_str()), 0);
    const std::string file = folder + "/usage.db";
    const std::string elsewhere = home.path() + "/elsewhere.db";
    ASSERT_TRUE(write_file_text(c.is_link ? elsewhere : file, ""));
    if (c.is_link) {
      ASSERT_EQ(symlink(elsewhere.c_str(), file.c_str()), 0);
    }
    ASSERT_EQ(chmod((c.is_link ? elsewhere : file).c_str(), c.mode), 0);
    daemon_config config;
    config.args = {"-f"};
    config.wait_ready = false;
    config.env = fake_->daemon_env();
    config.env.emplace_back("HOME", home.path());
    daemon_process daemon(config);
    ASSERT_TRUE(daemon.start());
    EXPECT_EQ(daemon.wait_exit(TEST_TIMEOUT_MS), 1);
    EXPECT_NE(daemon.stderr_text().find("Error: usage ledger refused: "),
              std::string::npos)
        << daemon.stderr_text();
    EXPECT_NE(daemon.stderr_text().find(c.why), std::string::npos)
        << daemon.stderr_text();
    EXPECT_EQ(read_file_text(elsewhere), "");
  }
}

}  // namespace
