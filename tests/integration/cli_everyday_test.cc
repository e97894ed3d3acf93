// velto as people use it day to day, against the real daemon and the fake
// provider: which row a chat goes to when -p is not given, what is refused
// before anything is sent, and how answers that are not plain text read.
// Every run has a HOME of its own (configuration, history), never the
// user's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/fake_provider_suite.h"
#include "support/temp_dir.h"
#include "support/velto_run.h"

namespace {

// Runs the velto command line as a child process against a daemon and the fake provider, then
// checks its exit status, both output streams and the request the provider received. The usual
// path is to script an answer on fake_, call run(), and read the request back with row_seen() or
// messages_of(). Both helpers accept exactly one recorded request, so tests that chat more than
// once reset the fake before the next chat. Daemon, home folder and history live as long as one
// test, so the cases of a table share them and clear what would leak from one case to the next.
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
// Read in both directions: script_every_row() goes from row to path, and row_seen() goes from path
// back to row. The paths must therefore stay distinct, or row_seen() would report the first row
// that shares one.
constexpr row_path CHAT_PATHS[] = {
    {"openai", "/v1/chat/completions"},
    {"groq", "/openai/v1/chat/completions"},
    {"gemini", "/v1beta/openai/chat/completions"},
    {"openrouter", "/api/v1/chat/completions"},
};

// GoogleTest builds a new object for each test, so a test starts with an empty home folder and a
// daemon of its own. Inside a test both persist across the cases of a loop.
class CliEverydayTest : public fake_provider_suite {
 protected:
  void SetUp() override
  {
    // The base class goes first, before a daemon is started. A failed ASSERT in SetUp makes
    // GoogleTest skip the test body, so the tests can use daemon_ without checking it again.
    fake_provider_suite::SetUp();
    // velto shows what one provider answer becomes: a retried 429 would
    // first wait for its Retry-After.
    daemon_config config;
    config.env = {{"VELTOD_RETRIES", "0"}};
    daemon_ = start_daemon(config);
    ASSERT_NE(daemon_, nullptr);
    // An empty path would turn config_path() into /config/velto/config.toml at the root of the
    // file system, and the remove_tree() calls in the tests would aim at /config.
    ASSERT_FALSE(home_.path().empty());
  }

  std::string config_path() const
  {
    // Must agree with XDG_CONFIG_HOME in run(), since velto looks for velto/config.toml below that
    // folder.
    return home_.path() + "/config/velto/config.toml";
  }

  // Writes velto's configuration file (its folder made as needed).
  void write_config(const std::string &text)
  {
    // The results of both mkdir calls are ignored because the folders may exist already. Any other
    // failure shows up when the file below cannot be written.
    mkdir((home_.path() + "/config").c_str(), 0700);
    mkdir((home_.path() + "/config/velto").c_str(), 0700);
    // A failed ASSERT here leaves only this helper. The calling test goes on with its failure
    // recorded.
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
    // The XDG folders steer velto to config_path() for its settings and to state/velto/history.db
    // for its history. A null daemon means the fixture's own; a test that starts a second one
    // passes it in to have its socket used instead.
    call.env = {{"HOME", home_.path()},
                {"XDG_CONFIG_HOME", home_.path() + "/config"},
                {"XDG_STATE_HOME", home_.path() + "/state"},
                {"VELTO_SOCKET",
                 (daemon != nullptr ? daemon : daemon_.get())->socket_path()}};
    // The case's own variables, keys and VELTO_PROVIDER among them, are added after the fixed
    // ones.
    call.env.insert(call.env.end(), env.begin(), env.end());
    call.input = input;
    return run_velto(call);
  }

  static void script_every_row(const std::string &body)
  {
    // Each path gives the same answer, so a chat sent to the wrong row still succeeds and the test
    // reports which row it was instead of a missing answer.
    for (const row_path &row : CHAT_PATHS)
      ASSERT_TRUE(fake_->script("POST", row.path, answer(body)));
  }

  // The row the one request the provider saw was for ("" when it saw
  // another number of requests).
  static std::string row_seen(fake_request *seen = nullptr)
  {
    const std::vector<fake_request> requests = fake_->requests();
    // No request and several requests both give "", which matches no row name, so a comparison
    // with the expected row fails. *seen is left untouched in that case.
    if (requests.size() != 1) return "";
    if (seen != nullptr) *seen = requests.front();
    for (const row_path &row : CHAT_PATHS)
      if (requests.front().path == row.path) return row.row;
    // One request did arrive, but on a path outside CHAT_PATHS. "?" keeps this apart from the
    // wrong number of requests.
    return "?";
  }

  // Declared before daemon_, so it is destroyed after it: the daemon is gone before the folder is.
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
      {"AliasTableNamesRowAndModel",
       {"-m", "local", "hi"},
       {{"VELTO_TOKEN", "vt-1"}},
       "[aliases]\nlocal = { provider = \"gemini\", model = \"gm-x\" }\n",
       "gemini",
       "gm-x"},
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
  // Declared before the daemon that is given the file, so the folder outlives that daemon.
  temp_dir keys;
  ASSERT_TRUE(write_file_text(keys.path() + "/keys", "gemini=gm-daemon\n"));
  daemon_config config;
  config.env = {{"VELTOD_KEYS_FILE", keys.path() + "/keys"}};
  // A second daemon beside the fixture's, which holds no such key. The run below reaches this one
  // through its socket path.
  const std::unique_ptr<daemon_process> holding = start_daemon(config);
  ASSERT_NE(holding, nullptr);
  script_every_row(OPENAI_ANSWER);
  // The environment's key alone would lead to openai. No VELTO_TOKEN is given, so the key that the
  // provider sees can come from only two places.
  const velto_result got =
      run({"hi"}, {{"OPENAI_API_KEY", "sk-env"}}, "", holding.get());
  EXPECT_EQ(got.status, 0) << got.err;
  fake_request seen;
  EXPECT_EQ(row_seen(&seen), "gemini");
  // header() gives a pointer, null when the header is absent, so this must stop the test before
  // the next line reads through it.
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
      {"AliasNamingAnUnknownRow",
       {"-m", "fast", "hi"},
       {{"VELTO_TOKEN", "vt-1"}},
       "[aliases]\nfast = { provider = \"grok\", model = \"m\" }\n",
       "velto: unknown provider 'grok' in alias 'fast' (known: velto, "
       "cerebras, gemini, groq, anthropic, mistral, openai, openrouter, "
       "perplexity, together, x, ollama, mlx)\n"},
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
       ":1: Error while parsing value: could not determine value type\n"},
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
    // The exit status of velto, not the HTTP status, which is set in provider: an answer with HTTP
    // 429 gives 1 here.
    int status;
    const char *out;
    const char *err;
  };
  // Tool calls count as a successful answer and exit with 0, even without any text. A refusal by
  // the model exits with 1 although its HTTP status is 200, and so does a provider error.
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
    // The anthropic row has its own chat path. The cases use just this row and openai, so a choice
    // between two paths is enough.
    const bool messages = std::string(c.row) == "anthropic";
    ASSERT_TRUE(fake_->script(
        "POST", messages ? "/v1/messages" : "/v1/chat/completions",
        c.provider));
    std::vector<std::string> args{"-p", c.row};
    // The extra options go between the row and the prompt, which stays the last word.
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    args.push_back("hi");
    const velto_result got = run(args, {{"VELTO_TOKEN", "vt-1"}});
    EXPECT_EQ(got.status, c.status) << got.err;
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
}

// The messages of the one request in requests, as JSON text ("/" as
// itself: json-c writes it "\/").
std::string messages_of(const std::vector<fake_request> &requests)
{
  // An empty text matches no expected messages, so a missing or repeated request fails the
  // comparison.
  if (requests.size() != 1) return "";
  std::string body = requests.front().body;
  for (size_t at; (at = body.find("\\/")) != std::string::npos;)
    body.erase(at, 1);
  // Relies on the order in the body, where "model" directly follows the messages. In
  // {"messages":[],"model":"m"} start is 1 and end is 13, the closing bracket, so 13 characters
  // are kept: "messages":[].
  const size_t start = body.find("\"messages\":");
  const size_t end = body.find("],\"model\"");
  // Without either mark the whole body is returned, so that a failed comparison prints what was
  // really sent.
  if (start == std::string::npos || end == std::string::npos) return body;
  return body.substr(start, end + 1 - start);
}

std::string answer_saying(const std::string &text)
{
  // The text is pasted in without escaping. It must already be valid inside a JSON string, so
  // quotes, backslashes and control characters have to arrive as JSON escapes.
  return R"({"choices":[{"message":{"role":"assistant","content":")" + text +
         R"("}}]})";
}

// One long story whose steps depend on each other: the stored exchanges are numbered in the order
// of the chats, and later checks count on those numbers.
TEST_F(CliEverydayTest, ConversationsAndHistory)
{
  // A token that appears nowhere else, so that finding it in the history files at the end could
  // only mean that it was stored.
  const header_list key{{"VELTO_TOKEN", "vt-never-stored"}};
  const auto chat = [&](std::vector<std::string> args, const char *reply,
                        const header_list &more = {}) {
    // The reset makes requests() hold just the latest chat, as messages_of() needs. EXPECT is used
    // because a fatal ASSERT cannot return from a lambda that gives back a value.
    EXPECT_TRUE(fake_->reset());
    EXPECT_TRUE(fake_->script("POST", "/v1/chat/completions",
                              answer(answer_saying(reply))));
    args.insert(args.begin(), {"-p", "openai"});
    header_list env = key;
    env.insert(env.end(), more.begin(), more.end());
    return run(args, env);
  };
  velto_result got = chat({"My name is Ada"}, "Hello Ada");
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(messages_of(fake_->requests()),
            R"("messages":[{"role":"user","content":"My name is Ada"}])");

  // -c: the provider sees the first turn before the new prompt.
  got = chat({"-c", "What is my name?"}, "Ada");
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(messages_of(fake_->requests()),
            R"("messages":[{"role":"user","content":"My name is Ada"},)"
            R"({"role":"assistant","content":"Hello Ada"},)"
            R"({"role":"user","content":"What is my name?"}])");

  // A new conversation, then --cid goes back to the first one.
  ASSERT_EQ(chat({"Unrelated"}, "Sure").status, 0);
  // Only the first two exchanges hold "Ada" so far, and both belong to the first conversation.
  // Whichever is listed first gives the right id.
  velto_result logs = run({"logs", "--json", "-q", "Ada"});
  ASSERT_EQ(logs.status, 0) << logs.err;
  const size_t at = logs.out.find("\"conversation\":\"");
  ASSERT_NE(at, std::string::npos) << logs.out;
  // The searched text "conversation":" is 16 characters long, so the id starts at at + 16. The id
  // itself is 16 characters too, like the made-up one used further down.
  const std::string first_id = logs.out.substr(at + 16, 16);
  got = chat({"--cid", first_id, "And again?"}, "Still Ada");
  ASSERT_EQ(got.status, 0) << got.err;
  // Only the end of the messages is compared. "Ada" was the second answer, so its standing right
  // before the new prompt shows that the unrelated chat was left out.
  EXPECT_NE(messages_of(fake_->requests())
                .find(R"({"role":"assistant","content":"Ada"},)"
                      R"({"role":"user","content":"And again?"}])"),
            std::string::npos)
      << messages_of(fake_->requests());

  // Search: the two exchanges that hold "Ada" in prompt or answer, newest
  // first... and the newest of all with -n 1.
  logs = run({"logs", "--json", "-q", "Ada"});
  // Exchanges 1, 2 and 4 hold "Ada" in the prompt or the answer; exchange 3, "Unrelated" with
  // "Sure", does not. That gives three lines, with id 4 first.
  EXPECT_EQ(std::count(logs.out.begin(), logs.out.end(), '\n'), 3) << logs.out;
  EXPECT_TRUE(logs.out.starts_with("{\"id\":4,")) << logs.out;
  logs = run({"logs", "-n", "1"});
  EXPECT_NE(logs.out.find("> And again?\nStill Ada\n"), std::string::npos)
      << logs.out;
  EXPECT_EQ(logs.out.find("Unrelated"), std::string::npos);
  // Search words are text, never FTS5 syntax.
  logs = run({"logs", "-q", "\"NEAR(x"});
  // An open quote and an open bracket are a syntax error in a raw FTS5 query. Status 0 with no
  // output shows that they were searched for as plain words.
  EXPECT_EQ(logs.status, 0) << logs.err;
  EXPECT_EQ(logs.out, "");

  // Off: nothing more is stored, and -c cannot work.
  ASSERT_EQ(chat({"not kept"}, "ok", {{"VELTO_NO_HISTORY", "1"}}).status, 0);
  ASSERT_EQ(chat({"--no-log", "not kept either"}, "ok").status, 0);
  // Both prompts above contain "kept", so this one search would find either of them, whether the
  // variable or --no-log had failed to stop the storing.
  EXPECT_EQ(run({"logs", "-q", "kept"}).out, "");
  got = chat({"-c", "x"}, "ok", {{"VELTO_NO_HISTORY", "1"}});
  EXPECT_EQ(got.status, 2);
  EXPECT_NE(got.err.find("VELTO_NO_HISTORY"), std::string::npos) << got.err;
  got = chat({"--cid", "0000000000000000", "x"}, "ok");
  // The id has the right length but belongs to no conversation. The status is 2, as for other
  // requests refused before sending.
  EXPECT_EQ(got.status, 2);
  EXPECT_NE(got.err.find("no conversation '0000000000000000'"),
            std::string::npos)
      << got.err;

  // The file: mode 0600, and no credential in it or its journal.
  const std::string db = home_.path() + "/state/velto/history.db";
  struct stat info {};
  ASSERT_EQ(stat(db.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // SQLite in write-ahead mode keeps recent changes in a "-wal" file beside the database, so a
  // search of the main file alone could miss a stored token.
  for (const char *suffix : {"", "-wal"})
    EXPECT_EQ(read_file_text(db + suffix).find("vt-never-stored"),
              std::string::npos)
        << suffix;
}

// The value of "name": in a line of logs --json ("" when absent): a string's
// characters, or a number's or literal's text.
std::string json_member(const std::string &line, const std::string &name)
{
  const std::string key = "\"" + name + "\":";
  const size_t at = line.find(key);
  if (at == std::string::npos) return "";
  size_t from = at + key.size();
  if (line[from] == '"') {
    const size_t end = line.find('"', from + 1);
    return line.substr(from + 1, end - from - 1);
  }
  return line.substr(from, line.find_first_of(",}", from) - from);
}

std::vector<std::string> lines_of(const std::string &text)
{
  std::vector<std::string> lines;
  for (size_t from = 0, end; (end = text.find('\n', from)) != std::string::npos;
       from = end + 1)
    lines.push_back(text.substr(from, end - from));
  return lines;
}

// A conversation goes on with the row and model that last answered in it
// (a fallback's too), unless -p or -m say otherwise; the history keeps
// what answered, the token counts and the time it took.
TEST_F(CliEverydayTest, ConversationsGoOnWithTheirRowAndModel)
{
  temp_dir keys;
  ASSERT_TRUE(write_file_text(keys.path() + "/keys", "groq=gq-daemon\n"));
  daemon_config config;
  config.env = {{"VELTOD_KEYS_FILE", keys.path() + "/keys"},
                {"VELTOD_RETRIES", "0"}};
  const std::unique_ptr<daemon_process> holding = start_daemon(config);
  ASSERT_NE(holding, nullptr);
  const header_list env{{"VELTO_PROVIDER", "openai"}, {"VELTO_TOKEN", "vt-1"}};
  const std::string counted =
      R"({"choices":[{"message":{"role":"assistant","content":"one"}}],)"
      R"("usage":{"prompt_tokens":11,"completion_tokens":2}})";
  const auto chat = [&](std::vector<std::string> args) {
    EXPECT_TRUE(fake_->reset());
    script_every_row(counted);
    return run(args, env, "", holding.get());
  };

  // A gemini conversation on a model of its own, then -c with openai as
  // the configured provider: still gemini, still that model.
  ASSERT_EQ(chat({"-p", "gemini", "-m", "gm-small", "first"}).status, 0);
  velto_result got = chat({"-c", "second"});
  ASSERT_EQ(got.status, 0) << got.err;
  fake_request seen;
  EXPECT_EQ(row_seen(&seen), "gemini");
  EXPECT_NE(seen.body.find("\"model\":\"gm-small\""), std::string::npos)
      << seen.body;
  // -p moves it, on that row's default model; -m alone keeps the chain.
  ASSERT_EQ(chat({"-c", "-p", "groq", "third"}).status, 0);
  EXPECT_EQ(row_seen(&seen), "groq");
  EXPECT_NE(seen.body.find("\"model\":\"moonshotai\\/kimi-k2-instruct\""),
            std::string::npos)
      << seen.body;
  ASSERT_EQ(chat({"-c", "-m", "o-mini", "fourth"}).status, 0);
  EXPECT_EQ(row_seen(&seen), "openai");

  // openai fails and the request's fallback, groq, answers: the history
  // names groq and its model, and the next -c goes there.
  ASSERT_TRUE(fake_->reset());
  ASSERT_TRUE(fake_->script("POST", "/v1/chat/completions",
                            answer(R"({"error":{"message":"busy"}})", 503)));
  ASSERT_TRUE(
      fake_->script("POST", "/openai/v1/chat/completions", answer(counted)));
  got =
      run({"-o", R"(fallback=[{"provider":"groq","model":"gq-big"}])", "fifth"},
          env, "", holding.get());
  ASSERT_EQ(got.status, 0) << got.err;
  got = chat({"-c", "sixth"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(row_seen(&seen), "groq");
  EXPECT_NE(seen.body.find("\"model\":\"gq-big\""), std::string::npos)
      << seen.body;

  // One conversation in order, with what answered each exchange.
  const velto_result logs = run({"logs", "--json", "-n", "1"});
  const std::string id = json_member(logs.out, "conversation");
  const velto_result whole = run({"logs", "--cid", id, "--json"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  const std::vector<std::string> lines = lines_of(whole.out);
  ASSERT_EQ(lines.size(), 2u) << whole.out;
  EXPECT_EQ(json_member(lines[0], "prompt"), "fifth");
  EXPECT_EQ(json_member(lines[0], "provider"), "groq");
  EXPECT_EQ(json_member(lines[0], "model"), "gq-big");
  EXPECT_EQ(json_member(lines[1], "prompt"), "sixth");
  EXPECT_EQ(json_member(lines[1], "input_tokens"), "11");
  EXPECT_EQ(json_member(lines[1], "output_tokens"), "2");
  EXPECT_EQ(json_member(lines[1], "cached"), "false");
  EXPECT_FALSE(json_member(lines[1], "latency_ms").empty()) << lines[1];
  // The row's default model is stored by name, not left empty.
  const velto_result first = run({"logs", "--json", "-q", "third"});
  EXPECT_EQ(json_member(first.out, "model"), "moonshotai\\/kimi-k2-instruct")
      << first.out;
  // For a person: a header with the counts, then the prompt and answer.
  const velto_result shown = run({"logs", "--cid", id});
  EXPECT_NE(shown.out.find("groq gq-big  11 in, 2 out  "), std::string::npos)
      << shown.out;
}

// A template gives a chat its system text, model, options and prompt; the
// command line's own options win over it.
TEST_F(CliEverydayTest, TemplatesShapeTheChat)
{
  write_config(
      "provider = \"openai\"\n"
      "options = [\"temperature=0.5\"]\n"
      "[aliases]\n"
      "fast = \"groq:gq-fast\"\n"
      "[templates.review]\n"
      "system = \"You review code.\"\n"
      "model = \"fast\"\n"
      "options = [\"temperature=0\", \"max_tokens=300\"]\n"
      "prompt = \"Review this:\\n$input\\nBe brief.\"\n"
      "[templates.'short']\n"
      "prompt = \"In one line.\"\n");
  struct template_case {
    const char *name;
    std::vector<std::string> args;
    const char *input;
    const char *row;
    const char *body;
  };
  const template_case cases[] = {
      {"Whole",
       {"-t", "review"},
       "x = 1\n",
       "groq",
       R"({"messages":[{"role":"system","content":"You review code."},)"
       R"({"role":"user","content":"Review this:\nx = 1\n\nBe brief."}],)"
       R"("model":"gq-fast","temperature":0,"max_tokens":300})"},
      {"CommandLineWins",
       {"-t", "review", "-p", "openai", "-m", "o1", "-s", "Be kind.", "-o",
        "max_tokens=9", "the", "words"},
       "",
       "openai",
       R"({"messages":[{"role":"system","content":"Be kind."},)"
       R"({"role":"user","content":"Review this:\nthe words\nBe brief."}],)"
       R"("model":"o1","temperature":0,"max_tokens":9})"},
      // A prompt without $input comes before the text, a blank line apart.
      {"PromptBeforeTheText",
       {"-t", "short", "why?"},
       "",
       "openai",
       R"({"messages":[{"role":"user","content":"In one line.\n\nwhy?"}],)"
       R"("model":"gpt-5.2","temperature":0.5})"},
      // velto chat makes each input's message so too (and streams).
      {"InAChat",
       {"chat", "-t", "short"},
       "why?\n",
       "openai",
       R"({"messages":[{"role":"user","content":"In one line.\n\nwhy?"}],)"
       R"("model":"gpt-5.2","temperature":0.5,"stream":true,)"
       R"("stream_options":{"include_usage":true}})"},
  };
  for (const template_case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_->reset());
    script_every_row(OPENAI_ANSWER);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--no-log");
    const velto_result got = run(args, {{"VELTO_TOKEN", "vt-1"}}, c.input);
    EXPECT_EQ(got.status, 0) << got.err;
    fake_request seen;
    EXPECT_EQ(row_seen(&seen), c.row);
    EXPECT_EQ(seen.body, c.body);
  }

  const velto_result listed = run({"templates"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "review  model fast  system You review code.  options "
            "temperature=0 max_tokens=300  prompt Review this:...\n"
            "short  prompt In one line.\n");
  ASSERT_TRUE(fake_->reset());
  const velto_result unknown = run({"-t", "nosuch", "hi"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_TRUE(unknown.err.ends_with("no template 'nosuch' in " + config_path() +
                                    " (known: review, short)\n"))
      << unknown.err;
  EXPECT_TRUE(fake_->requests().empty());
}

// Without a terminal, velto chat reads one prompt a line; the exchanges are
// one conversation, each sent with the ones before it.
TEST_F(CliEverydayTest, ChatReadsPromptsLineByLine)
{
  ASSERT_TRUE(fake_->script("POST", "/v1/chat/completions",
                            answer(answer_saying("first answer"))));
  const velto_result got = run(
      {"chat", "-p", "openai", "-s", "Be brief."}, {{"VELTO_TOKEN", "vt-1"}},
      "first\n/system Be very brief.\nsecond \\\nline\n/exit\nnever\n");
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "first answer\nsystem text set\nfirst answer\n");
  const std::vector<fake_request> requests = fake_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find(
                R"("messages":[{"role":"system","content":"Be very brief."},)"
                R"({"role":"user","content":"first"},)"
                R"({"role":"assistant","content":"first answer"},)"
                R"({"role":"user","content":"second \nline"}])"),
            std::string::npos)
      << requests[1].body;
  const velto_result logs = run({"logs", "--json"});
  const std::vector<std::string> lines = lines_of(logs.out);
  ASSERT_EQ(lines.size(), 2u) << logs.out;
  EXPECT_EQ(json_member(lines[0], "conversation"),
            json_member(lines[1], "conversation"));

  // What a chat cannot take is refused before it starts.
  const velto_result refused = run({"chat", "-f", "x"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("-f/--file has no meaning for 'chat'"),
            std::string::npos)
      << refused.err;
}

// logs rm deletes one conversation, or all of them (asked first only on a
// terminal); the text goes from the file as well.
TEST_F(CliEverydayTest, ConversationsDeleted)
{
  const header_list key{{"VELTO_TOKEN", "vt-1"}};
  ASSERT_TRUE(
      fake_->script("POST", "/v1/chat/completions", answer(OPENAI_ANSWER)));
  for (const char *prompt : {"keep this one", "forget-me-please"})
    ASSERT_EQ(run({"-p", "openai", prompt}, key).status, 0);
  const velto_result forgotten = run({"logs", "--json", "-q", "forget-me"});
  const std::string id = json_member(forgotten.out, "conversation");
  ASSERT_EQ(id.size(), 16u) << forgotten.out;

  struct removal_case {
    const char *name;
    std::vector<std::string> args;
    int status;
    const char *out;
    const char *err;
  };
  const removal_case cases[] = {
      {"UnknownId",
       {"logs", "rm", "0000000000000000"},
       2,
       "",
       "no conversation '0000000000000000'"},
      {"NeitherIdNorAll", {"logs", "rm"}, 2, "", "one conversation id"},
      {"OneConversation", {"logs", "rm", id}, 0, "deleted conversation ", ""},
      {"AlreadyGone", {"logs", "--cid", id}, 2, "", "no conversation"},
      {"Everything",
       {"logs", "rm", "--all"},
       0,
       "deleted the whole history (1 exchange)\n",
       ""},
      {"EmptyNow", {"logs"}, 0, "", "velto: the history is empty\n"},
  };
  for (const removal_case &c : cases) {
    SCOPED_TRACE(c.name);
    const velto_result got = run(c.args);
    EXPECT_EQ(got.status, c.status) << got.err;
    EXPECT_TRUE(got.out.starts_with(c.out)) << got.out;
    EXPECT_NE(got.err.find(c.err), std::string::npos) << got.err;
  }
  const std::string db = home_.path() + "/state/velto/history.db";
  for (const char *suffix : {"", "-wal"})
    EXPECT_EQ(read_file_text(db + suffix).find("forget-me-please"),
              std::string::npos)
        << suffix;
}

// Commands that change or list nothing say so; those that change something
// say what they did.
TEST_F(CliEverydayTest, CommandsSayWhatTheyDid)
{
  const std::string keys = home_.path() + "/config/veltod/keys";
  struct said_case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const said_case before[] = {
      {"NoKeys",
       {"keys", "list"},
       0,
       "",
       "velto: no keys in " + keys +
           " ('velto keys set PROVIDER' stores one)\n"},
      {"NoTemplates",
       {"templates"},
       0,
       "",
       "velto: no templates in " + config_path() +
           " (a [templates.NAME] table defines one)\n"},
  };
  const said_case after[] = {
      {"KeyRemoved",
       {"keys", "remove", "openai"},
       0,
       "removed the key for openai from " + keys + "\n",
       ""},
      {"NoKeyToRemove",
       {"keys", "remove", "openai"},
       1,
       "",
       "velto: no key for openai in " + keys + "\n"},
  };
  for (const said_case &c : before) {
    SCOPED_TRACE(c.name);
    const velto_result got = run(c.args);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
  mkdir((home_.path() + "/config").c_str(), 0700);
  mkdir((home_.path() + "/config/veltod").c_str(), 0700);
  ASSERT_TRUE(write_file_text(keys, "openai=sk-1\n"));
  ASSERT_EQ(chmod(keys.c_str(), 0600), 0);
  for (const said_case &c : after) {
    SCOPED_TRACE(c.name);
    const velto_result got = run(c.args);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
}

TEST_F(CliEverydayTest, NoHistoryYetAndBadLogsArguments)
{
  velto_result got = run({"logs"});
  EXPECT_EQ(got.status, 0);
  EXPECT_NE(got.err.find("no history yet"), std::string::npos) << got.err;
  struct stat info {};
  EXPECT_NE(stat((home_.path() + "/state/velto/history.db").c_str(), &info), 0)
      << "listing created the history";
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"logs", "-n", "0"},
        std::vector<std::string>{"logs", "-n", "x"},
        std::vector<std::string>{"logs", "extra"},
        std::vector<std::string>{"logs", "--cid", "x", "-q", "y"}}) {
    got = run(args);
    EXPECT_EQ(got.status, 2) << args[1];
  }
}

TEST_F(CliEverydayTest, FilesAsContextAndImages)
{
  temp_dir files;
  const std::string notes = files.path() + "/notes.txt";
  const std::string picture = files.path() + "/p.png";
  const std::string binary = files.path() + "/blob.bin";
  ASSERT_TRUE(write_file_text(notes, "alpha\n"));
  // A PNG signature and a few bytes: enough to be known as one.
  ASSERT_TRUE(
      write_file_text(picture, std::string("\x89PNG\r\n\x1a\n\x00\x01", 10)));
  // The length is given because the bytes begin with a zero: without it the string would end there
  // and the file would be empty.
  ASSERT_TRUE(write_file_text(binary, std::string("\x00\x01\x02\xff", 4)));

  struct file_case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string messages;  // what the provider sees ("" : nothing)
    const char *err;
  };
  // A text file is wrapped in a named file element, followed by a blank line and the prompt. An
  // image turns the content into a list with the text first. The ten picture bytes make sixteen
  // base64 characters, the last two of them padding.
  const file_case cases[] = {
      {"TextFileBeforeThePrompt",
       {"-f", notes, "summarise"},
       0,
       R"("messages":[{"role":"user","content":"<file name=\")" + notes +
           R"(\">\nalpha\n</file>\n\nsummarise"}])",
       ""},
      {"Image",
       {"-f", picture, "describe"},
       0,
       R"("messages":[{"role":"user","content":[{"type":"text",)"
       R"("text":"describe"},{"type":"image_url","image_url":)"
       R"({"url":"data:image/png;base64,iVBORw0KGgoAAQ=="}}]}])",
       ""},
      {"OtherBinary",
       {"-f", binary, "x"},
       2,
       "",
       "a binary file; -f takes text files and png, jpeg, gif or webp images"},
      {"Missing",
       {"-f", files.path() + "/none", "x"},
       2,
       "",
       "No such file or directory"},
  };
  for (const file_case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_->reset());
    ASSERT_TRUE(
        fake_->script("POST", "/v1/chat/completions", answer(OPENAI_ANSWER)));
    // With --no-log these cases leave no history.
    std::vector<std::string> args{"-p", "openai", "--no-log"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const velto_result got = run(args, {{"VELTO_TOKEN", "vt-1"}});
    EXPECT_EQ(got.status, c.status) << got.err;
    // An empty err is found in any text, so the successful cases ask nothing of standard error.
    EXPECT_NE(got.err.find(c.err), std::string::npos) << got.err;
    // Empty messages stand for a file that is refused. The provider must then have seen no
    // request, although an answer was ready for it.
    if (c.messages.empty()) {
      EXPECT_TRUE(fake_->requests().empty());
    } else {
      EXPECT_EQ(messages_of(fake_->requests()), c.messages);
    }
  }
}

TEST_F(CliEverydayTest, ConfigurationSettingsReachTheRequestAndAreShown)
{
  write_config(
      "provider = \"openai\"\n"
      "system = \"Answer briefly.\"\n"
      "options = [\"temperature=0.2\", \"max_tokens=400\"]\n"
      "[aliases]\n"
      "fast = \"groq:llama-3.1-8b-instant\"\n");
  ASSERT_TRUE(
      fake_->script("POST", "/v1/chat/completions", answer(OPENAI_ANSWER)));
  // A -o of the same key replaces the configuration's.
  const velto_result got =
      run({"-o", "temperature=0.9", "hi"}, {{"VELTO_TOKEN", "vt-1"}});
  ASSERT_EQ(got.status, 0) << got.err;
  // Must stop the test when there is no request, as front() on an empty list is undefined.
  ASSERT_EQ(fake_->requests().size(), 1u);
  // The whole body is compared, which also fixes the order. The temperature takes 0.9 from the
  // command line but keeps its place before max_tokens, which still comes from the configuration.
  // No model is configured, so the row's default is sent.
  EXPECT_EQ(fake_->requests().front().body,
            R"({"messages":[{"role":"system","content":"Answer briefly."},)"
            R"({"role":"user","content":"hi"}],"model":"gpt-5.2",)"
            R"("temperature":0.9,"max_tokens":400})");

  // The alias names groq, so it has to win over the configured openai, and the key shown has to be
  // the one for groq.
  const velto_result shown =
      run({"-m", "fast", "config"}, {{"GROQ_API_KEY", "gq-secret"}});
  EXPECT_EQ(shown.status, 0) << shown.err;
  const std::string file = config_path();
  const std::string expected_lines[] = {
      "file      " + file + "\n",
      "provider  groq  (alias 'fast' in " + file + ")\n",
      "model     llama-3.1-8b-instant  (alias 'fast' in " + file + ")\n",
      "key       GROQ_API_KEY\n",
      "system    Answer briefly.  (" + file + ")\n",
      "options   temperature=0.2 max_tokens=400  (" + file + ")\n",
      "history   " + home_.path() + "/state/velto/history.db  (on)\n",
      "alias     fast = groq:llama-3.1-8b-instant\n",
  };
  // Each expected line is searched for on its own, so their order is not checked. Those with a
  // source name the alias or file that the value came from.
  for (const std::string &expected : expected_lines)
    EXPECT_NE(shown.out.find(expected), std::string::npos)
        << expected << shown.out;
  // The listing names the variable that holds the key but must not print its value.
  EXPECT_EQ(shown.out.find("gq-secret"), std::string::npos);
}

// On a terminal an answer cannot drive the terminal: its control characters
// (newline and tab aside) are shown escaped; a file gets them as they are.
TEST_F(CliEverydayTest, ControlCharactersEscapedOnATerminal)
{
  ASSERT_TRUE(fake_->script(
      "POST", "/v1/chat/completions",
      answer(answer_saying(R"(a\u001b[2Jb\u0007c\td\u009b1m\u007f)"))));
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "file");
    // Built by hand because run() has no way to ask for a terminal as standard output.
    velto_call call;
    call.args = {"-p", "openai", "--no-stream", "hi"};
    call.env = {{"HOME", home_.path()},
                {"XDG_STATE_HOME", home_.path() + "/state"},
                {"VELTO_SOCKET", daemon_->socket_path()},
                {"VELTO_TOKEN", "vt-1"}};
    call.stdout_is_tty = terminal;
    const velto_result got = run_velto(call);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, terminal ? "a\\x1b[2Jb\\x07c\td\\u009b1m\\x7f\r\n"
                                : "a\x1b[2Jb\x07"
                                  "c\td\xc2\x9b"
                                  "1m\x7f\n");
  }
}

}  // namespace
