// The velto command against the real daemon, with the fake provider as every
// provider: what a person types, what the provider receives, what the person
// reads, and the exit status a script sees.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/closed_port.h"
#include "support/daemon_process.h"
#include "support/fake_provider_suite.h"
#include "support/replies.h"
#include "support/temp_dir.h"
#include "support/velto_run.h"

namespace {

// Shared by several providers in the tables below, among them mistral, together, ollama and mlx,
// so a matching path alone does not tell which of these was chosen.
constexpr const char *OPENAI_CHAT = "/v1/chat/completions";
// The smallest reply in this dialect that yields the text "the answer", which the tests expect on
// standard output.
constexpr const char *OPENAI_ANSWER =
    R"({"choices":[{"message":{"role":"assistant","content":"the answer"}}]})";

fake_answer answer(const char *body, int status = 200)
{
  fake_answer canned;
  canned.status = status;
  canned.body = body;
  return canned;
}

// Each test gets a daemon of its own, while the fake provider is a static member of the base
// suite. Rows of a table therefore share both, and must reset the fake before they count requests.
class CliTest : public fake_provider_suite {
 protected:
  void SetUp() override
  {
    // Must come first: the daemon's environment is taken from the fake, which the base class
    // prepares. A failed start ends SetUp with a fatal failure, and the test body is then skipped.
    fake_provider_suite::SetUp();
    daemon_config config;
    config.env = fake_->daemon_env();
    daemon_ = std::make_unique<daemon_process>(config);
    ASSERT_TRUE(daemon_->start()) << daemon_->stderr_text();
  }

  // velto's environment: the daemon's socket found through HOME, plus env.
  velto_result run(std::vector<std::string> args, const header_list &env = {},
                   const std::string &input = "")
  {
    velto_call call;
    call.args = std::move(args);
    call.env = env;
    // Added to every call, so rows leave HOME out of their env. A test that needs another daemon's
    // home cannot use this method and builds its velto_call itself.
    call.env.emplace_back("HOME", daemon_->home());
    call.input = input;
    return run_velto(call);
  }

  // The one request the provider saw (a failure when it saw another number).
  static fake_request only_request()
  {
    const std::vector<fake_request> seen = fake_->requests();
    // EXPECT, not ASSERT, since ASSERT returns without a value and this method must return one.
    // After a wrong count the caller still gets the first request, or a blank one when there was
    // none, and its own checks go on without reading an empty vector.
    EXPECT_EQ(seen.size(), 1u) << "requests seen by the provider";
    return seen.empty() ? fake_request{} : seen.front();
  }

  std::unique_ptr<daemon_process> daemon_;
};

// Follows one chat from the command line to the provider: the fake records the body it received,
// and its canned answer must come back as plain text.
TEST_F(CliTest, ChatCarriesPromptSystemAndOptions)
{
  struct chat_case {
    const char *name;
    const char *provider;  // the fake's path for it follows
    const char *path;
    const char *answer;
    std::vector<std::string> args;
    std::string input;
    // Compared as text, not as parsed JSON, so the order of keys and the spacing count.
    const char *body;  // what the provider must receive
  };
  // An -o value that parses as JSON is sent as that JSON (0.2, ["x"]); other text becomes a string
  // (bob), and so does an empty value. Words are joined with one space. Piped text is filled up to
  // exactly one blank line before the words: "line two\n" gains one newline, "data" gains two.
  // Rows without -m show the model that is filled in for the provider.
  const chat_case cases[] = {
      {"WordsSystemAndOptions",
       "openai",
       OPENAI_CHAT,
       OPENAI_ANSWER,
       {"-p", "openai", "-m", "gpt-test", "-s", "Be brief", "-o",
        "temperature=0.2", "-o", R"(stop=["x"])", "-o", "user=bob", "-o",
        "seed=", "hello", "world"},
       "",
       R"({"messages":[{"role":"system","content":"Be brief"},)"
       R"({"role":"user","content":"hello world"}],"model":"gpt-test",)"
       R"("temperature":0.2,"stop":["x"],"user":"bob","seed":""})"},
      // git diff | velto -s "Review this": the input as it stands.
      {"StandardInput",
       "openai",
       OPENAI_CHAT,
       OPENAI_ANSWER,
       {"-p", "openai", "-s", "Review this"},
       "+added line\n",
       R"({"messages":[{"role":"system","content":"Review this"},)"
       R"({"role":"user","content":"+added line\n"}],"model":"gpt-5.2"})"},
      // echo data | velto "summarise": the piped text, a blank line, then
      // the words.
      {"PipedTextAndWords",
       "openai",
       OPENAI_CHAT,
       OPENAI_ANSWER,
       {"-p", "openai", "summarise"},
       "line one\nline two\n",
       R"({"messages":[{"role":"user","content":"line one\nline two\n\n)"
       R"(summarise"}],"model":"gpt-5.2"})"},
      {"PipedTextWithoutNewline",
       "openai",
       OPENAI_CHAT,
       OPENAI_ANSWER,
       {"-p", "openai", "summarise"},
       "data",
       R"({"messages":[{"role":"user","content":"data\n\nsummarise"}],)"
       R"("model":"gpt-5.2"})"},
      {"DashReadsStandardInput",
       "openai",
       OPENAI_CHAT,
       OPENAI_ANSWER,
       {"-p", "openai", "-"},
       "from stdin",
       R"({"messages":[{"role":"user","content":"from stdin"}],)"
       R"("model":"gpt-5.2"})"},
      // The messages dialect drops system-role messages: the system text
      // travels beside them so that the provider still sees it.
      {"SystemBesideAnthropicMessages",
       "anthropic",
       "/v1/messages",
       R"({"content":[{"type":"text","text":"the answer"}]})",
       {"-p", "anthropic", "-s", "Be brief", "hi"},
       "",
       R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,)"
       R"("messages":[{"role":"user","content":"hi"}],"system":"Be brief"})"},
  };
  for (const chat_case &c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the requests and scripts of the previous row; without it only_request() would count
    // two from the second row on.
    ASSERT_TRUE(fake_->reset());
    ASSERT_TRUE(fake_->script("POST", c.path, answer(c.answer)));
    // A chat to a cloud row needs a key somewhere.
    const velto_result got = run(c.args, {{"VELTO_TOKEN", "vt-c"}}, c.input);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "the answer\n");
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(only_request().body, c.body);
  }
}

// --json shows the reply as it came, the token counts included.
TEST_F(CliTest, ProviderFromEnvironmentAndJsonReply)
{
  // The usage keys differ on the two sides: prompt_tokens 2 and completion_tokens 3 from the
  // provider must appear as input_tokens and output_tokens in the reply.
  ASSERT_TRUE(fake_->script(
      "POST", OPENAI_CHAT,
      answer(R"({"choices":[{"message":{"content":"the answer"}}],)"
             R"("usage":{"prompt_tokens":2,"completion_tokens":3}})")));
  const velto_result got =
      run({"--json", "question"},
          {{"VELTO_PROVIDER", "openai"}, {"VELTO_TOKEN", "vt-j"}});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(
      got.out,
      R"({"content":"the answer","usage":{"input_tokens":2,"output_tokens":3}})"
      "\n");
  // No -p was given, so this path shows that VELTO_PROVIDER chose the provider.
  EXPECT_EQ(only_request().path, OPENAI_CHAT);
}

// With --stream the text is printed as the daemon's delta frames arrive:
// the first piece is on standard output while the provider still holds the
// rest.
TEST_F(CliTest, StreamPrintsTextAsItArrives)
{
  fake_answer streamed;
  // One complete server-sent event; the blank line ends it, so the daemon can pass "Hel" on
  // without waiting for more.
  streamed.chunks.push_back(
      {"data: "
       "{\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hel\"}}]}\n\n"});
  // The held chunk carries all that is left: the last text, the finish reason and the [DONE] mark.
  // Until release() the answer cannot end, so "Hel" in the file must have been printed in
  // mid-stream.
  streamed.chunks.push_back(
      {"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"lo\"},"
       "\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n",
       0, true});
  ASSERT_TRUE(fake_->script("POST", OPENAI_CHAT, streamed));

  // Built here and not through run(), because the watcher has to know the output file.
  velto_call call;
  call.args = {"--stream", "-p", "openai", "hi"};
  call.env = {{"HOME", daemon_->home()}, {"VELTO_TOKEN", "vt-s"}};
  call.stdout_path = daemon_->home() + "/streamed.txt";
  // Written by the watcher and read after join(), which orders the two; no lock or atomic is
  // needed.
  bool first_piece_shown = false;
  // A thread of its own, since run_velto blocks until velto ends and velto cannot end before the
  // release. Keep ASSERT macros out of the lines from here to join(): an early return would
  // destroy a joinable thread, which terminates the program.
  std::thread provider([&] {
    if (fake_->wait_for_held(1, TEST_TIMEOUT_MS)) {
      // Polls for the exact text, as the file may still be empty when the chunk is held. On a
      // timeout the flag stays false and the check at the end reports it.
      first_piece_shown = poll_until(TEST_TIMEOUT_MS, [&] {
        std::ifstream out(call.stdout_path);
        std::string text((std::istreambuf_iterator<char>(out)),
                         std::istreambuf_iterator<char>());
        return text == "Hel";
      });
    }
    // Outside the if, so that it runs after a timeout too; otherwise velto would be left waiting
    // for the rest of the answer.
    fake_->release();
  });
  const velto_result got = run_velto(call);
  provider.join();
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "Hello\n");
  EXPECT_TRUE(first_piece_shown);
  EXPECT_NE(only_request().body.find(R"("stream":true)"), std::string::npos);
}

// One scripted list serves three commands, and the requests are counted once at the end, so the
// fake must not be reset in between.
TEST_F(CliTest, ModelsOnePerLineOrAsJson)
{
  ASSERT_TRUE(
      fake_->script("GET", "/v1/models",
                    answer(R"({"data":[{"id":"gpt-a"},{"id":"org/gpt-b"}]})")));
  velto_result got = run({"models", "-p", "openai"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "gpt-a\norg/gpt-b\n");

  got = run({"models", "--json", "-p", "openai"});
  EXPECT_EQ(got.status, 0) << got.err;
  // The JSON form keeps the escaped slash of the reply, while the line form above shows the
  // decoded name.
  EXPECT_EQ(got.out, "{\"models\":[\"gpt-a\",\"org\\/gpt-b\"]}\n");

  // The subcommand after global options, their values included.
  got = run({"--socket", daemon_->socket_path(), "-p", "openai", "models"});
  // Here "models" is the last word, after two options that take values. Had it been read as a
  // prompt, a chat would have been sent instead.
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "gpt-a\norg/gpt-b\n");

  // The velto row's built-in list: no upstream request.
  got = run({"models"}, {{"VELTO_PROVIDER", "velto"}});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "zai-glm-4.6\n");
  // One request for each of the three openai commands, which also shows that the list is fetched
  // anew each time. The velto row must leave the count unchanged.
  EXPECT_EQ(fake_->requests().size(), 3u);
}

// Separates what velto does from what the daemon does: velto passes the object on, and any change
// seen at the provider is the daemon's.
TEST_F(CliTest, RawSendsStandardInputAsItStands)
{
  ASSERT_TRUE(fake_->script("POST", OPENAI_CHAT, answer(OPENAI_ANSWER)));
  // No credential is added, whatever the environment holds.
  velto_result got = run(
      {"raw"}, {{"OPENAI_API_KEY", "sk-unused"}, {"VELTO_TOKEN", "vt-unused"}},
      R"({"provider":"openai","messages":[],"x":1})");
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "{\"content\":\"the answer\"}\n");
  const fake_request seen = only_request();
  // The daemon takes out "provider", which is meant for itself, and fills in the missing model;
  // the unknown key "x" goes through to the provider.
  EXPECT_EQ(seen.body, R"({"messages":[],"model":"gpt-5.2","x":1})");
  // A null pointer means the header was absent. Both variables were set, so a raw request that
  // wants a credential has to carry it in its own JSON.
  EXPECT_EQ(seen.header("authorization"), nullptr);

  // A raw request need not be a chat: this one asks for the built-in list, with no provider named
  // and no credential set.
  got = run({"raw"}, {}, R"({"list_models":true})");
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, std::string(BUILTIN_LIST) + "\n");
}

// Each row sets variables, sends one chat and looks at the header the provider received. The
// values differ from row to row, so a failure shows which variable was used.
TEST_F(CliTest, CredentialFromEachProvidersVariable)
{
  struct credential_case {
    const char *name;
    const char *provider;
    const char *path;  // the provider's chat path on the fake
    header_list env;
    // Placed between the provider option and the prompt; used by the row that checks --token
    // against VELTO_TOKEN.
    std::vector<std::string> extra_args;
    const char *header;    // where the credential must arrive
    const char *expected;  // its value there, or null: no credential
  };
  // Where a provider has two variables, one row sets both to fix the order and another sets the
  // second alone: GEMINI_API_KEY goes before GOOGLE_API_KEY, PERPLEXITY_API_KEY before
  // PPLX_API_KEY. The ollama and mlx rows set another provider's key, which must not travel to
  // them; mlx does take VELTO_TOKEN when that is set.
  const credential_case cases[] = {
      {"Openai",
       "openai",
       OPENAI_CHAT,
       {{"OPENAI_API_KEY", "sk-op1"}},
       {},
       "authorization",
       "Bearer sk-op1"},
      {"Anthropic",
       "anthropic",
       "/v1/messages",
       {{"ANTHROPIC_API_KEY", "sk-an1"}},
       {},
       "x-api-key",
       "sk-an1"},
      {"Gemini",
       "gemini",
       "/v1beta/openai/chat/completions",
       {{"GEMINI_API_KEY", "gm-1"}, {"GOOGLE_API_KEY", "gg-1"}},
       {},
       "authorization",
       "Bearer gm-1"},
      {"GeminiGoogleKey",
       "gemini",
       "/v1beta/openai/chat/completions",
       {{"GOOGLE_API_KEY", "gg-2"}},
       {},
       "authorization",
       "Bearer gg-2"},
      {"Groq",
       "groq",
       "/openai/v1/chat/completions",
       {{"GROQ_API_KEY", "gq-1"}},
       {},
       "authorization",
       "Bearer gq-1"},
      {"Mistral",
       "mistral",
       OPENAI_CHAT,
       {{"MISTRAL_API_KEY", "ms-1"}},
       {},
       "authorization",
       "Bearer ms-1"},
      {"Openrouter",
       "openrouter",
       "/api/v1/chat/completions",
       {{"OPENROUTER_API_KEY", "or-1"}},
       {},
       "authorization",
       "Bearer or-1"},
      {"Perplexity",
       "perplexity",
       "/chat/completions",
       {{"PERPLEXITY_API_KEY", "px-1"}, {"PPLX_API_KEY", "pp-1"}},
       {},
       "authorization",
       "Bearer px-1"},
      {"PerplexityShortKey",
       "perplexity",
       "/chat/completions",
       {{"PPLX_API_KEY", "pp-2"}},
       {},
       "authorization",
       "Bearer pp-2"},
      {"Together",
       "together",
       OPENAI_CHAT,
       {{"TOGETHER_API_KEY", "tg-1"}},
       {},
       "authorization",
       "Bearer tg-1"},
      {"X",
       "x",
       OPENAI_CHAT,
       {{"XAI_API_KEY", "xa-1"}},
       {},
       "authorization",
       "Bearer xa-1"},
      {"Cerebras",
       "cerebras",
       OPENAI_CHAT,
       {{"CEREBRAS_API_KEY", "cb-1"}},
       {},
       "authorization",
       "Bearer cb-1"},
      // VELTO_TOKEN comes first for every provider; an empty one is unset.
      {"VeltoTokenFirst",
       "openai",
       OPENAI_CHAT,
       {{"VELTO_TOKEN", "vt-1"}, {"OPENAI_API_KEY", "sk-op2"}},
       {},
       "authorization",
       "Bearer vt-1"},
      {"EmptyVeltoToken",
       "openai",
       OPENAI_CHAT,
       {{"VELTO_TOKEN", ""}, {"OPENAI_API_KEY", "sk-op3"}},
       {},
       "authorization",
       "Bearer sk-op3"},
      {"TokenOptionFirst",
       "openai",
       OPENAI_CHAT,
       {{"VELTO_TOKEN", "vt-2"}},
       {"--token", "tk-1"},
       "authorization",
       "Bearer tk-1"},
      {"VeltoBackend",
       "velto",
       "/api/chat",
       {{"VELTO_TOKEN", "vt-3"}},
       {},
       "authorization",
       "Bearer vt-3"},
      {"OllamaNone",
       "ollama",
       OPENAI_CHAT,
       {{"OPENAI_API_KEY", "sk-op5"}},
       {},
       "authorization",
       nullptr},
      {"MlxNone",
       "mlx",
       OPENAI_CHAT,
       {{"OPENAI_API_KEY", "sk-op6"}},
       {},
       "authorization",
       nullptr},
      {"MlxVeltoToken",
       "mlx",
       OPENAI_CHAT,
       {{"VELTO_TOKEN", "vt-4"}},
       {},
       "authorization",
       "Bearer vt-4"},
  };
  for (const credential_case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_->reset());
    // The backend's answer is relayed as it stands.
    const bool is_backend = std::string(c.provider) == "velto";
    // The path is scripted per row, so a chat sent to another provider's path would not find this
    // answer.
    ASSERT_TRUE(fake_->script(
        "POST", c.path,
        answer(is_backend ? R"({"content":"the answer"})" : OPENAI_ANSWER)));
    std::vector<std::string> args{"-p", c.provider};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    args.push_back("hi");
    const velto_result got = run(args, c.env);
    EXPECT_EQ(got.status, 0) << got.err;
    const fake_request seen = only_request();
    EXPECT_EQ(seen.path, c.path);
    const std::string *value = seen.header(c.header);
    // Null in the table asks for the header to be absent. The message may dereference value
    // because googletest evaluates it on failure, and the comparison fails just when value is not
    // null.
    if (c.expected == nullptr) {
      EXPECT_EQ(value, nullptr) << *value;
    } else {
      // Fatal, because the next line dereferences the pointer.
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(*value, c.expected);
    }
    // No credential shows in anything a person reads.
    for (const auto &[name, secret] : c.env) {
      // An empty string is found in every text, so the row with the empty VELTO_TOKEN would fail
      // the search without having shown anything.
      if (secret.empty()) continue;
      EXPECT_EQ(got.out.find(secret), std::string::npos) << name;
      EXPECT_EQ(got.err.find(secret), std::string::npos) << name;
    }
  }
}

// Runs a second daemon beside the fixture's, with the groq address replaced by one that refuses
// connections, so that a transport failure and a provider error can be tested in one table.
TEST_F(CliTest, FailuresTellWhatHappenedWithTheirStatus)
{
  // Kept for the whole test, since the groq row relies on its address still refusing connections
  // when velto runs.
  closed_port unreachable;
  ASSERT_FALSE(unreachable.authority().empty());
  daemon_config config;
  config.env = fake_->daemon_env();
  // Appended to the fake's settings, which the openai rows still need: their requests must reach
  // the fake to get its 401.
  config.env.emplace_back("VELTOD_GROQ_HOST", unreachable.authority());
  daemon_process daemon(config);
  ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
  // Scripted once for both openai rows that reach the provider. Requests are not counted here, so
  // the loop needs no reset.
  ASSERT_TRUE(fake_->script("POST", OPENAI_CHAT,
                            answer(R"({"error":{"message":"bad key"}})", 401)));

  struct failure_case {
    const char *name;
    std::vector<std::string> args;
    header_list env;
    int status;
    // Looked for anywhere in standard error, whereas out below must match in full, which makes an
    // empty out a check for silence.
    const char *err;  // what standard error must say
    const char *out;
  };
  // The statuses tell the stages apart: 2 when velto stops before connecting, 4 when the daemon
  // refuses the request, 1 when the answer is an error. With --json the failed reply still goes to
  // standard output for a script to parse, while the message stays on standard error and the
  // status is still 1.
  const failure_case cases[] = {
      // Known before connecting: velto reads the daemon's own table.
      {"UnknownProvider",
       {"-p", "nosuch", "hi"},
       {{"VELTO_TOKEN", "vt-s1"}},
       2,
       "unknown provider 'nosuch' (known: velto, cerebras,",
       ""},
      // A credential the daemon refuses: named, never shown.
      {"CredentialWithNewline",
       {"-p", "openai", "hi"},
       {{"OPENAI_API_KEY", "sk-s2\n"}},
       4,
       "control character",
       ""},
      // The provider's message and its HTTP status, not its JSON.
      {"ProviderError",
       {"-p", "openai", "hi"},
       {{"OPENAI_API_KEY", "sk-s3"}},
       1,
       "velto: provider error (HTTP 401): bad key\n",
       ""},
      {"TransportError",
       {"-p", "groq", "hi"},
       {{"GROQ_API_KEY", "gq-s4"}},
       1,
       "Provider error: ",
       ""},
      {"ProviderErrorAsJson",
       {"--json", "-p", "openai", "hi"},
       {{"OPENAI_API_KEY", "sk-s5"}},
       1,
       "provider error (HTTP 401): bad key",
       R"({"content":"Provider Error: { \"message\": \"bad key\" }","status":401})"
       "\n"},
  };
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.name);
    velto_call call;
    call.args = c.args;
    call.env = c.env;
    // The home of the local daemon, not of daemon_: run() would reach the fixture's daemon, where
    // groq is not redirected.
    call.env.emplace_back("HOME", daemon.home());
    const velto_result got = run_velto(call);
    EXPECT_EQ(got.status, c.status) << got.err;
    EXPECT_NE(got.err.find(c.err), std::string::npos) << got.err;
    for (const auto &[name, secret] : c.env) {
      EXPECT_EQ(got.out.find(secret), std::string::npos) << name;
      EXPECT_EQ(got.err.find(secret), std::string::npos) << name;
    }
    EXPECT_EQ(got.out, c.out);
  }
}

// No fixture, because a running daemon would spoil the point: each row must fail by itself, either
// on its arguments or on a socket that nobody serves.
TEST(CliNoDaemonTest, DaemonAbsentOrBadUsage)
{
  temp_dir home;
  ASSERT_FALSE(home.path().empty());
  // A socket file left behind by a daemon that is gone: connecting is refused.
  const std::string stale = home.path() + "/stale.sock";
  // Bound below but never put into the listening state, so the socket file exists and a connect is
  // refused, just as with a file left over.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed structure supplies the terminating null, so the path has to be shorter than
  // sun_path, 108 bytes on Linux. Keep the directory and file name short.
  memcpy(address.sun_path, stale.c_str(), stale.size());
  ASSERT_EQ(
      bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address),
      0);

  struct usage_case {
    const char *name;
    std::vector<std::string> args;
    header_list env;
    int status;
    const char *err;
  };
  // Status 3 means that no daemon answered, 2 that velto could not use what it was given. Most
  // rows with an empty env show more: their mistake is reported although HOME is missing, so it is
  // found before the socket is looked for. NoHome has no such mistake and gets as far as the
  // missing variable.
  const usage_case cases[] = {
      {"NoSocketFile",
       {"hi"},
       {{"HOME", home.path()}, {"VELTO_PROVIDER", "ollama"}},
       3,
       "veltod is not running"},
      {"SocketOption",
       {"--socket", home.path() + "/none", "-p", "ollama", "hi"},
       {},
       3,
       "veltod is not running"},
      {"StaleSocketFromEnvironment",
       {"hi"},
       {{"VELTO_SOCKET", stale}, {"VELTO_PROVIDER", "ollama"}},
       3,
       "systemctl --user enable --now veltod.socket"},
      {"NoHome", {"hi"}, {}, 2, "HOME is not set"},
      {"UnknownOption",
       {"--frobnicate", "hi"},
       {{"HOME", home.path()}},
       2,
       "--frobnicate"},
      {"OptionWithoutEquals", {"-o", "temperature", "hi"}, {}, 2, "KEY=VALUE"},
      {"OptionSettingProvider",
       {"-o", "provider=x", "hi"},
       {},
       2,
       "-p/--provider"},
      {"ModelsWithPrompt", {"models", "please"}, {}, 2, "velto -- models"},
      {"RawWithProvider", {"raw", "-p", "openai"}, {}, 2, "-p/--provider"},
      {"RawNotAnObject",
       {"raw"},
       {{"HOME", home.path()}},
       2,
       "not a JSON object"},
      {"MissingArgument", {"-m"}, {}, 2, "Try 'velto --help'"},
  };
  for (const usage_case &c : cases) {
    SCOPED_TRACE(c.name);
    velto_call call;
    call.args = c.args;
    call.env = c.env;
    // Valid JSON but an array, as the raw row needs: it must be refused for not being an object,
    // not for failing to parse.
    call.input = "[1]";
    const velto_result got = run_velto(call);
    EXPECT_EQ(got.status, c.status) << got.err;
    EXPECT_NE(got.err.find(c.err), std::string::npos) << got.err;
    EXPECT_EQ(got.out, "");
  }
  close(fd);

  // What the daemon would refuse for its size is refused before a connect
  // (none would succeed here): a prompt over 10 MiB, and one just under it
  // that the request around it takes over.
  for (const size_t prompt_size : {size_t{10485761}, size_t{10485750}}) {
    SCOPED_TRACE(prompt_size);
    velto_call call;
    call.args = {"-p", "openai"};
    call.env = {{"HOME", home.path()}, {"OPENAI_API_KEY", "sk-big"}};
    // Given on standard input, because Linux does not accept a single argument of this size.
    call.input = std::string(prompt_size, 'a');
    const velto_result got = run_velto(call);
    // 2 and not 3: with no daemon here, a size check made after the connect would have ended in
    // "not running".
    EXPECT_EQ(got.status, 2) << got.err;
    EXPECT_NE(got.err.find("larger than veltod accepts"), std::string::npos)
        << got.err;
  }
}

// Neither HOME nor a provider is set, so both options must be handled before velto looks for a
// daemon.
TEST(CliNoDaemonTest, HelpAndVersion)
{
  velto_call call;
  call.args = {"--version"};
  velto_result got = run_velto(call);
  EXPECT_EQ(got.status, 0);
  // Joined by the compiler, so VELTOD_VERSION has to be defined as a string literal.
  EXPECT_EQ(got.out, "velto " VELTOD_VERSION "\n");

  call.args = {"--help"};
  got = run_velto(call);
  EXPECT_EQ(got.status, 0);
  EXPECT_NE(got.out.find("velto models"), std::string::npos);
  EXPECT_EQ(got.err, "");
}

}  // namespace
