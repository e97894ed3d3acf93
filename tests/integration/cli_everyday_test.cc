// velto as people use it day to day, against the real daemon and the fake
// provider: which row a chat goes to when -p is not given, what is refused
// before anything is sent, and how answers that are not plain text read.
// Every run has a HOME of its own (configuration, history), never the
// user's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/fake_provider_suite.h"
#include "support/temp_dir.h"
#include "support/velto_run.h"

namespace {

constexpr const char *OPENAI_ANSWER =
    R"({"choices":[{"message":{"role":"assistant","content":"the answer"}}]})";

fake_answer answer(std::string body, int status = 200, header_list headers = {})
{
  fake_answer canned;
  canned.status = status;
  canned.body = std::move(body);
  canned.headers = std::move(headers);
  return canned;
}

// The chat path of each row the cases use, on the fake.
struct row_path {
  const char *row;
  const char *path;
};
constexpr row_path CHAT_PATHS[] = {
    {"openai", "/v1/chat/completions"},
    {"groq", "/openai/v1/chat/completions"},
    {"gemini", "/v1beta/openai/chat/completions"},
    {"openrouter", "/api/v1/chat/completions"},
};

class CliEverydayTest : public fake_provider_suite {
 protected:
  void SetUp() override
  {
    fake_provider_suite::SetUp();
    daemon_ = start_daemon();
    ASSERT_NE(daemon_, nullptr);
    ASSERT_FALSE(home_.path().empty());
  }

  std::string config_path() const
  {
    return home_.path() + "/config/velto/config.toml";
  }

  // Writes velto's configuration file (its folder made as needed).
  void write_config(const std::string &text)
  {
    mkdir((home_.path() + "/config").c_str(), 0700);
    mkdir((home_.path() + "/config/velto").c_str(), 0700);
    ASSERT_TRUE(write_file_text(config_path(), text));
  }

  // velto with a HOME and XDG folders of its own and the daemon's socket,
  // plus env.
  velto_result run(std::vector<std::string> args, const header_list &env = {},
                   const std::string &input = "",
                   const daemon_process *daemon = nullptr)
  {
    velto_call call;
    call.args = std::move(args);
    call.env = {{"HOME", home_.path()},
                {"XDG_CONFIG_HOME", home_.path() + "/config"},
                {"XDG_STATE_HOME", home_.path() + "/state"},
                {"VELTO_SOCKET",
                 (daemon != nullptr ? daemon : daemon_.get())->socket_path()}};
    call.env.insert(call.env.end(), env.begin(), env.end());
    call.input = input;
    return run_velto(call);
  }

  static void script_every_row(const std::string &body)
  {
    for (const row_path &row : CHAT_PATHS)
      ASSERT_TRUE(fake_->script("POST", row.path, answer(body)));
  }

  // The row the one request the provider saw was for ("" when it saw
  // another number of requests).
  static std::string row_seen(fake_request *seen = nullptr)
  {
    const std::vector<fake_request> requests = fake_->requests();
    if (requests.size() != 1) return "";
    if (seen != nullptr) *seen = requests.front();
    for (const row_path &row : CHAT_PATHS)
      if (requests.front().path == row.path) return row.row;
    return "?";
  }

  temp_dir home_;
  std::unique_ptr<daemon_process> daemon_;
};

TEST_F(CliEverydayTest, RowChosenByOptionEnvironmentConfigurationThenKeys)
{
  struct chain_case {
    const char *name;
    std::vector<std::string> args;
    header_list env;
    const char *config;  // null: no configuration file
    const char *row;
    const char *model;  // in the request body
  };
  const chain_case cases[] = {
      {"OptionBeatsEverything",
       {"-p", "groq", "hi"},
       {{"VELTO_PROVIDER", "gemini"}, {"VELTO_TOKEN", "vt-1"}},
       "provider = \"openrouter\"\n",
       "groq",
       "moonshotai/kimi-k2-instruct"},
      {"EnvironmentBeatsConfiguration",
       {"hi"},
       {{"VELTO_PROVIDER", "gemini"}, {"VELTO_TOKEN", "vt-1"}},
       "provider = \"openrouter\"\n",
       "gemini",
       "gemini-3-pro-preview"},
      {"ConfigurationWithItsModel",
       {"hi"},
       {{"VELTO_TOKEN", "vt-1"}},
       "# mine\nprovider = 'openrouter'  # the usual\nmodel = \"or/m1\"\n",
       "openrouter",
       "or/m1"},
      // The configuration's model belongs to its provider, not to -p's.
      {"ConfigurationModelNotForAnotherRow",
       {"-p", "groq", "hi"},
       {{"VELTO_TOKEN", "vt-1"}},
       "provider = \"openrouter\"\nmodel = \"or/m1\"\n",
       "groq",
       "moonshotai/kimi-k2-instruct"},
      {"AliasNamesRowAndModel",
       {"-m", "fast", "hi"},
       {{"VELTO_PROVIDER", "openai"}, {"VELTO_TOKEN", "vt-1"}},
       "provider = \"openai\"\n[aliases]\nfast = "
       "\"groq:llama-3.1-8b-instant\"\n",
       "groq",
       "llama-3.1-8b-instant"},
      {"AliasOfAModelOnly",
       {"-m", "big", "hi"},
       {{"VELTO_TOKEN", "vt-1"}},
       "provider = \"openai\"\n[aliases]\nbig = \"llama3:70b\"\n",
       "openai",
       "llama3:70b"},
      // Neither the daemon nor the words name a row: the first key variable.
      {"FirstRowWithAKeyVariable",
       {"hi"},
       {{"OPENROUTER_API_KEY", "or-1"}, {"GROQ_API_KEY", "gq-1"}},
       nullptr,
       "groq",
       "moonshotai/kimi-k2-instruct"},
  };
  for (const chain_case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_->reset());
    script_every_row(OPENAI_ANSWER);
    remove_tree(home_.path() + "/config");
    if (c.config != nullptr) write_config(c.config);
    const velto_result got = run(c.args, c.env);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "the answer\n");
    fake_request seen;
    EXPECT_EQ(row_seen(&seen), c.row);
    // json-c writes "/" as "\/".
    std::string body = seen.body;
    for (size_t at; (at = body.find("\\/")) != std::string::npos;)
      body.erase(at, 1);
    EXPECT_NE(body.find(std::string("\"model\":\"") + c.model + "\""),
              std::string::npos)
        << body;
  }
}

// A row whose key the daemon holds comes before the environment's keys, and
// gets the daemon's key, not the environment's.
TEST_F(CliEverydayTest, RowTheDaemonHoldsAKeyFor)
{
  temp_dir keys;
  ASSERT_TRUE(write_file_text(keys.path() + "/keys", "gemini=gm-daemon\n"));
  daemon_config config;
  config.env = {{"VELTOD_KEYS_FILE", keys.path() + "/keys"}};
  const std::unique_ptr<daemon_process> holding = start_daemon(config);
  ASSERT_NE(holding, nullptr);
  script_every_row(OPENAI_ANSWER);
  const velto_result got =
      run({"hi"}, {{"OPENAI_API_KEY", "sk-env"}}, "", holding.get());
  EXPECT_EQ(got.status, 0) << got.err;
  fake_request seen;
  EXPECT_EQ(row_seen(&seen), "gemini");
  ASSERT_NE(seen.header("authorization"), nullptr);
  EXPECT_EQ(*seen.header("authorization"), "Bearer gm-daemon");
}

// What velto can tell from its own table and the environment is said before
// a chat is sent: the provider sees nothing, and the status is 2.
TEST_F(CliEverydayTest, RefusedBeforeSending)
{
  struct refusal_case {
    const char *name;
    std::vector<std::string> args;
    header_list env;
    const char *config;
    const char *err;  // the whole of standard error
  };
  const refusal_case cases[] = {
      {"NoProvider",
       {"hi"},
       {},
       nullptr,
       "velto: no provider: use -p NAME or set VELTO_PROVIDER\n"},
      {"UnknownRow",
       {"-p", "opnai", "hi"},
       {{"VELTO_TOKEN", "vt-1"}},
       nullptr,
       "velto: unknown provider 'opnai' (known: velto, cerebras, gemini, "
       "groq, anthropic, mistral, openai, openrouter, perplexity, together, "
       "x, ollama, mlx)\n"},
      {"UnknownRowInConfiguration",
       {"hi"},
       {},
       "provider = \"nosuch\"\n",
       "velto: unknown provider 'nosuch' (known: velto, cerebras, gemini, "
       "groq, anthropic, mistral, openai, openrouter, perplexity, together, "
       "x, ollama, mlx)\n"},
      {"MissingKey",
       {"-p", "openai", "hi"},
       {{"GROQ_API_KEY", "gq-other"}},
       nullptr,
       "velto: no key for 'openai': set VELTO_TOKEN, OPENAI_API_KEY, give "
       "--token, or let veltod hold one: velto keys set openai\n"},
      // Another row's variable is never borrowed, the backend's included.
      {"MissingKeyForTheBackend",
       {"-p", "velto", "hi"},
       {{"OPENAI_API_KEY", "sk-other"}},
       nullptr,
       "velto: no key for 'velto': set VELTO_TOKEN, give --token, or let "
       "veltod hold one: velto keys set velto\n"},
      {"BadConfiguration",
       {"-p", "ollama", "hi"},
       {},
       "provider = groq\n",
       ":1: a value must be a quoted string\n"},
      {"BadOptionInConfiguration",
       {"-p", "ollama", "hi"},
       {},
       "options = [\"model=x\"]\n",
       "options: -o cannot set 'model': use -m/--model\n"},
      {"ContinueAndCid",
       {"-c", "--cid", "abc", "-p", "ollama", "hi"},
       {},
       nullptr,
       "velto: give -c or --cid, not both\n"},
  };
  for (const refusal_case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_->reset());
    remove_tree(home_.path() + "/config");
    if (c.config != nullptr) write_config(c.config);
    const velto_result got = run(c.args, c.env);
    EXPECT_EQ(got.status, 2);
    EXPECT_TRUE(got.err.ends_with(c.err)) << got.err;
    EXPECT_EQ(got.out, "");
    EXPECT_TRUE(fake_->requests().empty());
  }
}

// Answers that are not (only) text: errors as the provider's message on
// standard error, refusals on standard error, tool calls one line each.
TEST_F(CliEverydayTest, ErrorsRefusalsAndToolCalls)
{
  struct answer_case {
    const char *name;
    const char *row;
    fake_answer provider;
    std::vector<std::string> extra_args;
    int status;
    const char *out;
    const char *err;
  };
  const answer_case cases[] = {
      {"ToolCallsOnly",
       "openai",
       answer(R"({"choices":[{"message":{"role":"assistant","content":null,)"
              R"("tool_calls":[{"id":"c1","type":"function","function":)"
              R"({"name":"weather","arguments":"{\"city\":\"Paris\"}"}},)"
              R"({"id":"c2","type":"function","function":)"
              R"({"name":"time","arguments":"{}"}}]},)"
              R"("finish_reason":"tool_calls"}]})"),
       {},
       0,
       "tool call: weather({\"city\":\"Paris\"})\ntool call: time({})\n",
       ""},
      {"TextThenToolCall",
       "openai",
       answer(R"({"choices":[{"message":{"role":"assistant","content":)"
              R"("Looking.","tool_calls":[{"id":"c1","type":"function",)"
              R"("function":{"name":"look","arguments":"{}"}}]}}]})"),
       {},
       0,
       "Looking.\ntool call: look({})\n",
       ""},
      {"Refusal",
       "openai",
       answer(R"({"choices":[{"message":{"role":"assistant","content":null,)"
              R"("refusal":"I cannot help with that."}}]})"),
       {},
       1,
       "",
       "velto: the model refused: I cannot help with that.\n"},
      {"ErrorWithRetryAfter",
       "openai",
       answer(R"({"error":{"message":"Rate limit reached","type":"x"}})", 429,
              {{"Retry-After", "20"}}),
       {},
       1,
       "",
       "velto: provider error (HTTP 429): Rate limit reached (retry after "
       "20 s)\n"},
      {"MessagesDialectError",
       "anthropic",
       answer(R"({"type":"error","error":{"type":"overloaded_error",)"
              R"("message":"Overloaded"}})",
              529),
       {},
       1,
       "",
       "velto: provider error (HTTP 529): Overloaded\n"},
      // --json prints the reply as it came.
      {"ToolCallsAsJson",
       "openai",
       answer(R"({"choices":[{"message":{"role":"assistant","content":null,)"
              R"("tool_calls":[{"id":"c1","type":"function","function":)"
              R"({"name":"f","arguments":"{}"}}]}}]})"),
       {"--json"},
       0,
       R"({"content":"","tool_calls":[{"id":"c1","type":"function",)"
       R"("function":{"name":"f","arguments":"{}"}}]})"
       "\n",
       ""},
  };
  for (const answer_case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_->reset());
    const bool messages = std::string(c.row) == "anthropic";
    ASSERT_TRUE(fake_->script(
        "POST", messages ? "/v1/messages" : "/v1/chat/completions",
        c.provider));
    std::vector<std::string> args{"-p", c.row};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    args.push_back("hi");
    const velto_result got = run(args, {{"VELTO_TOKEN", "vt-1"}});
    EXPECT_EQ(got.status, c.status) << got.err;
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
}

}  // namespace
