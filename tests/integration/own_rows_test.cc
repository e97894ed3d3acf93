// The user's own rows, from the providers file: asked like the built-in rows
// (chats, streams, model lists, fallbacks, the daemon's keys), each with its
// own base URL, dialect and credential header; a reload that adds and
// removes rows while a chat is under way; a refused file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/fake_provider_suite.h"
#include "support/http_client.h"
#include "support/replies.h"
#include "support/temp_dir.h"
#include "support/velto_run.h"
#include "wire/frames.h"

namespace {

constexpr const char *CHAT_ANSWER =
    R"({"choices":[{"message":{"content":"from prefix"}}]})";
constexpr const char *ANTHROPIC_ANSWER =
    R"({"content":[{"type":"text","text":"from messages"}]})";
constexpr const char *HI = R"("messages":[{"role":"user","content":"hi"}])";

fake_answer answer_of(const std::string &body, int status = 200)
{
  fake_answer answer;
  answer.status = status;
  answer.body = body;
  return answer;
}

// Writes text to path in one rename, as an editor does.
void replace_file(const std::string &path, const std::string &text,
                  mode_t mode = 0600)
{
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ASSERT_EQ(chmod(temporary.c_str(), mode), 0);
  ASSERT_EQ(rename(temporary.c_str(), path.c_str()), 0);
}

class OwnRowsTest : public fake_provider_suite {
 protected:
  void SetUp() override
  {
    fake_provider_suite::SetUp();
    providers_path_ = folder_.path() + "/providers.toml";
    keys_path_ = folder_.path() + "/keys";
  }

  std::string https_base(const std::string &path) const
  {
    return "https://127.0.0.1:" + std::to_string(fake_->https_port()) + path;
  }
  std::string http_base(const std::string &path) const
  {
    return "http://127.0.0.1:" + std::to_string(fake_->http_port()) + path;
  }

  // The four rows: the chat-completions form under a path prefix, Azure's
  // api-key header and query, a server that takes no key, and the messages
  // form.
  std::string four_rows() const
  {
    return "[provider.prefixed]\n"
           "base_url = '" +
           https_base("/prefix/v1") +
           "'\n"
           "default_model = 'qwen3'\n"
           "key_env = 'PREFIXED_KEY'\n"
           "[provider.azure]\n"
           "base_url = '" +
           https_base("/openai/deployments/d1") +
           "'\n"
           "auth = 'api-key'\n"
           "query = { api-version = '2024-10-21' }\n"
           "models = ['gpt-4o', 'gpt-4o-mini']\n"
           "[provider.local]\n"
           "base_url = '" +
           http_base("/v1") +
           "'\n"
           "auth = 'none'\n"
           "default_model = 'llama'\n"
           "streams = false\n"
           "[provider.claude]\n"
           "base_url = '" +
           https_base("/anth/v1") +
           "'\n"
           "dialect = 'anthropic'\n"
           "default_model = 'claude-x'\n";
  }

  // The keys file holds a key for each of the four rows the file has.
  std::unique_ptr<daemon_process> start(const std::string &providers,
                                        header_list env = {})
  {
    replace_file(providers_path_, providers, 0644);
    std::string keys;
    for (const char *row : {"prefixed", "azure", "local", "claude"})
      if (providers.find(std::string("[provider.") + row + "]") !=
          std::string::npos)
        keys += std::string(row) + "=sk-" + row + "\n";
    replace_file(keys_path_, keys);
    daemon_config config;
    config.env = {{"VELTOD_PROVIDERS_FILE", providers_path_},
                  {"VELTOD_KEYS_FILE", keys_path_}};
    for (auto &setting : env) config.env.push_back(std::move(setting));
    return fake_provider_suite::start_daemon(std::move(config));
  }

  // SIGHUP with the file now holding text; waits for the report line.
  void reload(daemon_process &daemon, const std::string &text,
              const char *expected_line)
  {
    replace_file(providers_path_, text, 0644);
    const size_t before = daemon.stderr_text().size();
    ASSERT_EQ(kill(daemon.pid(), SIGHUP), 0);
    ASSERT_TRUE(poll_until(TEST_TIMEOUT_MS, [&] {
      return daemon.stderr_text().find(expected_line, before) !=
             std::string::npos;
    })) << daemon.stderr_text();
  }

  // After anything that went wrong: a chat to the user row and one to a
  // built-in row are both served.
  static void expect_rows_served(const daemon_process &daemon,
                                 const char *user_row = "prefixed")
  {
    ASSERT_TRUE(fake_->script("POST", "/prefix/v1/chat/completions",
                              answer_of(CHAT_ANSWER)));
    ASSERT_TRUE(
        fake_->script("POST", "/v1/chat/completions", answer_of(CHAT_ANSWER)));
    std::string reply;
    ASSERT_EQ(daemon.request(std::string(R"({"provider":")") + user_row +
                                 R"(",)" + HI + "}",
                             &reply),
              read_result::ok);
    EXPECT_EQ(reply, R"({"content":"from prefix"})");
    ASSERT_EQ(
        daemon.request(
            std::string(R"({"provider":"openai","token":"t",)") + HI + "}",
            &reply),
        read_result::ok);
    EXPECT_EQ(reply, R"({"content":"from prefix"})");
  }

  temp_dir folder_;
  std::string providers_path_;
  std::string keys_path_;
};

// Each row's requests go to its own base URL with its own credential line.
TEST_F(OwnRowsTest, EachRowIsAskedAtItsBaseWithItsCredential)
{
  ASSERT_TRUE(fake_->script("POST", "/prefix/v1/chat/completions",
                            answer_of(CHAT_ANSWER)));
  ASSERT_TRUE(fake_->script(
      "POST", "/openai/deployments/d1/chat/completions?api-version=2024-10-21",
      answer_of(CHAT_ANSWER)));
  ASSERT_TRUE(
      fake_->script("POST", "/v1/chat/completions", answer_of(CHAT_ANSWER)));
  ASSERT_TRUE(
      fake_->script("POST", "/anth/v1/messages", answer_of(ANTHROPIC_ANSWER)));
  const auto daemon = start(four_rows());
  ASSERT_NE(daemon, nullptr);

  struct row_case {
    const char *row;
    const char *path;
    const char *header;  // the credential line's name
    const char *value;   // null: none at all
    const char *reply;
    const char *model;
  };
  const row_case cases[] = {
      {"prefixed", "/prefix/v1/chat/completions", "authorization",
       "Bearer sk-prefixed", R"({"content":"from prefix"})", "qwen3"},
      {"azure",
       "/openai/deployments/d1/chat/completions?api-version=2024-10-21",
       "api-key", "sk-azure", R"({"content":"from prefix"})", "gpt-4o"},
      {"local", "/v1/chat/completions", "authorization", nullptr,
       R"({"content":"from prefix"})", "llama"},
      {"claude", "/anth/v1/messages", "x-api-key", "sk-claude",
       R"({"content":"from messages"})", "claude-x"},
  };
  for (const row_case &c : cases) {
    SCOPED_TRACE(c.row);
    ASSERT_TRUE(fake_->reset());
    ASSERT_TRUE(fake_->script(
        "POST", c.path,
        answer_of(std::string(c.row) == "claude" ? ANTHROPIC_ANSWER
                                                 : CHAT_ANSWER)));
    std::string reply;
    ASSERT_EQ(daemon->request(
                  std::string(R"({"provider":")") + c.row + R"(",)" + HI + "}",
                  &reply),
              read_result::ok);
    EXPECT_EQ(reply, c.reply);
    const std::vector<fake_request> seen = fake_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, c.path);
    const std::string *credential = seen[0].header(c.header);
    if (c.value == nullptr) {
      EXPECT_EQ(credential, nullptr);
      EXPECT_EQ(seen[0].header("api-key"), nullptr);
      EXPECT_EQ(seen[0].header("x-api-key"), nullptr);
    } else {
      ASSERT_NE(credential, nullptr);
      EXPECT_EQ(*credential, c.value);
    }
    EXPECT_NE(seen[0].body.find(std::string(R"("model":")") + c.model + "\""),
              std::string::npos)
        << seen[0].body;
  }
  // The messages form names its version; the others do not.
  ASSERT_NE(fake_->requests().back().header("anthropic-version"), nullptr);

  // Info names them, after the built-in rows, as the user's.
  std::string info;
  ASSERT_EQ(daemon->request(R"({"info":true})", &info), read_result::ok);
  EXPECT_NE(info.find(R"({"name":"prefixed","default_model":"qwen3",)"
                      R"("has_key":true,"source":"user",)"
                      R"("key_env":"PREFIXED_KEY"})"),
            std::string::npos)
      << info;
  EXPECT_LT(info.find(R"("name":"mlx")"), info.find(R"("name":"prefixed")"));
  EXPECT_NE(info.find(R"("prefixed":{"requests":1,)"), std::string::npos);
  EXPECT_EQ(info.find("sk-"), std::string::npos);
}

TEST_F(OwnRowsTest, StreamsAndModelLists)
{
  const auto daemon = start(four_rows());
  ASSERT_NE(daemon, nullptr);
  fake_answer stream;
  stream.chunks = {
      {event(R"({"choices":[{"index":0,"delta":{"content":"Hel"}}]})")},
      {event(R"({"choices":[{"index":0,"delta":{"content":"lo"}}]})")},
      {"data: [DONE]\n\n"}};
  ASSERT_TRUE(fake_->script("POST", "/prefix/v1/chat/completions", stream));
  const int fd = connect_to_daemon(daemon->socket_path());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_all(
      fd, encode_request_frame(std::string(R"({"provider":"prefixed",)") + HI +
                               R"(,"stream":true})")));
  const frames got = read_frames(fd);
  close(fd);
  ASSERT_GE(got.payloads.size(), 3u);
  EXPECT_EQ(got.payloads[0], delta_of("Hel"));
  EXPECT_EQ(got.payloads[1], delta_of("lo"));

  // A row whose server does not stream is asked without "stream": the
  // whole answer is the stream's final frame, with no delta before it.
  ASSERT_TRUE(
      fake_->script("POST", "/v1/chat/completions", answer_of(CHAT_ANSWER)));
  const int unstreamed = connect_to_daemon(daemon->socket_path());
  ASSERT_GE(unstreamed, 0);
  ASSERT_TRUE(write_all(
      unstreamed,
      encode_request_frame(std::string(R"({"provider":"local",)") + HI +
                           R"(,"stream":true,"stream_options":{}})")));
  const frames whole = read_frames(unstreamed);
  close(unstreamed);
  EXPECT_EQ(whole.payloads,
            std::vector<std::string>{R"({"content":"from prefix"})"});
  EXPECT_EQ(fake_->requests().back().body.find("stream"), std::string::npos)
      << fake_->requests().back().body;

  // A list endpoint under the prefix; a fixed list without one.
  ASSERT_TRUE(fake_->script(
      "GET", "/prefix/v1/models",
      answer_of(R"({"data":[{"id":"qwen3"},{"id":"qwen3-coder"}]})")));
  std::string reply;
  ASSERT_EQ(
      daemon->request(R"({"provider":"prefixed","list_models":true})", &reply),
      read_result::ok);
  EXPECT_EQ(reply, R"({"models":["qwen3","qwen3-coder"]})");
  const size_t asked = fake_->requests().size();
  ASSERT_EQ(
      daemon->request(R"({"provider":"azure","list_models":true})", &reply),
      read_result::ok);
  EXPECT_EQ(reply, R"({"models":["gpt-4o","gpt-4o-mini"]})");
  EXPECT_EQ(fake_->requests().size(), asked);
}

// A built-in row falls back to a user row, by setting and by request.
TEST_F(OwnRowsTest, ABuiltInRowFallsBackToAUserRow)
{
  const auto daemon = start(
      four_rows(),
      {{"VELTOD_OPENAI_FALLBACK", "prefixed:small"}, {"VELTOD_RETRIES", "0"}});
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE(fake_->script("POST", "/v1/chat/completions",
                            answer_of(R"({"error":"busy"})", 503)));
  ASSERT_TRUE(fake_->script("POST", "/prefix/v1/chat/completions",
                            answer_of(CHAT_ANSWER)));
  for (const std::string &request :
       {std::string(R"({"provider":"openai","token":"t",)") + HI + "}",
        std::string(R"({"provider":"mistral","token":"t",)") + HI +
            R"(,"fallback":[{"provider":"prefixed","model":"small"}]})"}) {
    SCOPED_TRACE(request);
    std::string reply;
    ASSERT_EQ(daemon->request(request, &reply), read_result::ok);
    EXPECT_NE(reply.find("from prefix"), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"("provider":"prefixed")"), std::string::npos)
        << reply;
    const fake_request last = fake_->requests().back();
    EXPECT_EQ(last.path, "/prefix/v1/chat/completions");
    EXPECT_NE(last.body.find(R"("model":"small")"), std::string::npos);
    // The daemon's key for the fallback row, never the client's token.
    ASSERT_NE(last.header("authorization"), nullptr);
    EXPECT_EQ(*last.header("authorization"), "Bearer sk-prefixed");
  }
}

// A built-in row's base_url moves its endpoints (a corporate proxy); a
// reload without it moves them back.
TEST_F(OwnRowsTest, ABuiltInRowMovesUnderTheFilesBase)
{
  const auto daemon = start("[provider.openai]\nbase_url = '" +
                            https_base("/corp/openai/v1") + "'\n");
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE(fake_->script("POST", "/corp/openai/v1/chat/completions",
                            answer_of(CHAT_ANSWER)));
  ASSERT_TRUE(fake_->script("GET", "/corp/openai/v1/models",
                            answer_of(R"({"data":[{"id":"gpt-x"}]})")));
  std::string reply;
  ASSERT_EQ(daemon->request(
                std::string(R"({"provider":"openai","token":"t",)") + HI + "}",
                &reply),
            read_result::ok);
  EXPECT_EQ(reply, R"({"content":"from prefix"})");
  ASSERT_EQ(
      daemon->request(R"({"provider":"openai","token":"t","list_models":true})",
                      &reply),
      read_result::ok);
  EXPECT_EQ(reply, R"({"models":["gpt-x"]})");
  EXPECT_EQ(fake_->requests()[0].path, "/corp/openai/v1/chat/completions");
  std::string info;
  ASSERT_EQ(daemon->request(R"({"info":true})", &info), read_result::ok);
  EXPECT_NE(info.find(R"({"name":"openai","default_model":"gpt-5.2",)"
                      R"("has_key":false,"source":"builtin")"),
            std::string::npos)
      << info;

  reload(*daemon, four_rows(), "reloaded on SIGHUP: trust store, providers, ");
  expect_rows_served(*daemon);  // openai at /v1 again
  EXPECT_EQ(fake_->requests().back().path, "/v1/chat/completions");
}

// A reload that changes a row: its requests carry its new header lines at
// once (no list made for the row before it is reused), and its counters go
// on from where they were.
TEST_F(OwnRowsTest, AChangedRowSendsItsNewLinesAndKeepsItsCounts)
{
  const auto row_with = [&](const char *team) {
    return "[provider.prefixed]\nbase_url = '" + https_base("/prefix/v1") +
           "'\ndefault_model = 'qwen3'\nheaders = { X-Team = '" + team +
           "' }\n";
  };
  const auto daemon = start(row_with("blue"));
  ASSERT_NE(daemon, nullptr);
  const auto team_seen = [&] {
    std::string reply;
    EXPECT_EQ(daemon->request(
                  std::string(R"({"provider":"prefixed",)") + HI + "}", &reply),
              read_result::ok);
    const fake_request last = fake_->requests().back();
    const std::string *team = last.header("x-team");
    return team != nullptr ? *team : std::string("<none>");
  };
  ASSERT_TRUE(fake_->script("POST", "/prefix/v1/chat/completions",
                            answer_of(CHAT_ANSWER)));
  EXPECT_EQ(team_seen(), "blue");
  EXPECT_EQ(team_seen(), "blue");
  reload(*daemon, row_with("green"), "reloaded on SIGHUP: trust store, ");
  EXPECT_EQ(team_seen(), "green");
  std::string info;
  ASSERT_EQ(daemon->request(R"({"info":true})", &info), read_result::ok);
  EXPECT_NE(info.find(R"("prefixed":{"requests":3,)"), std::string::npos)
      << info;
  expect_rows_served(*daemon);
}

// A row removed by a reload while a chat to it is under way: the chat
// finishes with the row it began with; the new row is served at once.
TEST_F(OwnRowsTest, AReloadAddsAndRemovesRowsWhileAChatIsUnderWay)
{
  const auto daemon = start(four_rows());
  ASSERT_NE(daemon, nullptr);
  fake_answer held;
  held.chunks = {
      {event(R"({"choices":[{"index":0,"delta":{"content":"slow"}}]})"), 0,
       true},
      {"data: [DONE]\n\n"}};
  ASSERT_TRUE(
      fake_->script("POST", "/anth/v1/messages", answer_of(ANTHROPIC_ANSWER)));
  ASSERT_TRUE(fake_->script("POST", "/prefix/v1/chat/completions", held));
  const int fd = connect_to_daemon(daemon->socket_path());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_all(
      fd, encode_request_frame(std::string(R"({"provider":"prefixed",)") + HI +
                               R"(,"stream":true})")));
  ASSERT_TRUE(fake_->wait_for_held(1, TEST_TIMEOUT_MS));

  // prefixed goes, fresh comes at the same place.
  const std::string fresh = "[provider.fresh]\nbase_url = '" +
                            https_base("/prefix/v1") +
                            "'\ndefault_model = 'qwen3'\n";
  reload(*daemon, fresh, "reloaded on SIGHUP: trust store, providers, ");
  // (The keys file still names the rows that went: it is refused, and the
  // keys of the rows that stay are kept.)
  std::string reply;
  EXPECT_NE(
      daemon->request(R"({"provider":"prefixed","list_models":true})", &reply),
      read_result::ok);
  ASSERT_TRUE(fake_->release());
  const frames got = read_frames(fd);
  close(fd);
  ASSERT_FALSE(got.payloads.empty());
  EXPECT_EQ(got.payloads[0], delta_of("slow"));
  EXPECT_NE(got.payloads.back().find("slow"), std::string::npos)
      << got.payloads.back();
  EXPECT_EQ(got.end, read_result::closed);

  expect_rows_served(*daemon, "fresh");
  std::string info;
  ASSERT_EQ(daemon->request(R"({"info":true})", &info), read_result::ok);
  EXPECT_EQ(info.find(R"("name":"prefixed")"), std::string::npos);
  EXPECT_EQ(info.find(R"("name":"claude")"), std::string::npos);
}

// A file that is refused on SIGHUP keeps the rows in force; at start-up it
// stops the start.
TEST_F(OwnRowsTest, ARefusedFileKeepsTheRowsOrStopsTheStart)
{
  const auto daemon = start(four_rows());
  ASSERT_NE(daemon, nullptr);
  reload(*daemon, four_rows() + "[provider.broken]\nbase_url = 'ftp://x'\n",
         "veltod: providers file refused, rows kept: invalid value for "
         "providers.broken.base_url: 'ftp://x' (allowed: ");
  reload(*daemon, "[provider.a\n",
         "veltod: providers file refused, rows kept: ");
  expect_rows_served(*daemon);

  daemon_config config;
  replace_file(providers_path_,
               "[provider.gpu]\nbase_url = 'https://gpu/v1'\n"
               "dialect = 'gemini'\n",
               0644);
  config.env = {{"VELTOD_PROVIDERS_FILE", providers_path_}};
  config.wait_ready = false;
  daemon_process refused(config);
  ASSERT_TRUE(refused.start());
  EXPECT_EQ(refused.wait_exit(TEST_TIMEOUT_MS), 1);
  EXPECT_EQ(refused.stderr_text(),
            "Error: invalid value for providers.gpu.dialect: 'gemini' "
            "(allowed: openai, ollama, anthropic)\n");
}

// A fallback setting that names a user row stops the start when the file
// has no such row, and a reload that drops it is refused.
TEST_F(OwnRowsTest, AFallbackSettingHoldsItsRow)
{
  const auto daemon =
      start(four_rows(), {{"VELTOD_OPENAI_FALLBACK", "prefixed"}});
  ASSERT_NE(daemon, nullptr);
  reload(*daemon, "",
         "veltod: providers file refused, rows kept: invalid value for "
         "VELTOD_OPENAI_FALLBACK: 'prefixed' (allowed: ROW or ROW:MODEL, ROW "
         "another provider: velto, cerebras");
  expect_rows_served(*daemon);
}

// Plain http to another machine is warned about once, at start-up; a
// redirect is never followed, so the key never goes to another host.
TEST_F(OwnRowsTest, PlainHttpIsWarnedAboutAndRedirectsStayUnfollowed)
{
  const auto daemon =
      start(four_rows() +
            "[provider.lan]\nbase_url = 'http://gpu-box.invalid:8000/v1'\n"
            "default_model = 'm'\n");
  ASSERT_NE(daemon, nullptr);
  EXPECT_NE(daemon->stderr_text().find(
                "Warning: providers.lan sends its requests, key included, "
                "over plain http to gpu-box.invalid: anyone on the way can "
                "read them\n"),
            std::string::npos)
      << daemon->stderr_text();
  EXPECT_EQ(daemon->stderr_text().find("providers.local"), std::string::npos);

  fake_answer moved = answer_of("");
  moved.status = 307;
  moved.headers = {{"Location", http_base("/elsewhere/chat/completions")}};
  ASSERT_TRUE(fake_->script("POST", "/prefix/v1/chat/completions", moved));
  std::string reply;
  ASSERT_EQ(daemon->request(
                std::string(R"({"provider":"prefixed",)") + HI + "}", &reply),
            read_result::ok);
  EXPECT_NE(reply.find(R"("status":307)"), std::string::npos) << reply;
  for (const fake_request &seen : fake_->requests())
    EXPECT_EQ(seen.path.find("/elsewhere"), std::string::npos);
  expect_rows_served(*daemon);
}

// The HTTP door reaches user rows by the same lookup: "row/model" for a
// chat, the model list naming each row's models (a fixed list without a
// call), /row/... passed through; after a reload the list has the rows then
// in force.
TEST_F(OwnRowsTest, TheHttpDoorReachesUserRows)
{
  const auto daemon = start(four_rows());
  ASSERT_NE(daemon, nullptr);
  const auto ask = [&](const std::string &request) {
    http_connection connection;
    http_response response;
    EXPECT_TRUE(connection.open_unix(daemon->socket_path()));
    EXPECT_TRUE(connection.send(request));
    EXPECT_TRUE(connection.read_response(&response));
    return response;
  };
  ASSERT_TRUE(fake_->script("POST", "/prefix/v1/chat/completions",
                            answer_of(CHAT_ANSWER)));
  const http_response chat = ask(http_post(
      "/v1/chat/completions",
      R"({"model":"prefixed/qwen3-coder","messages":[{"role":"user","content":"hi"}]})"));
  ASSERT_EQ(chat.status, 200) << chat.body;
  EXPECT_NE(chat.body.find(R"("model":"prefixed\/qwen3-coder")"),
            std::string::npos)
      << chat.body;
  EXPECT_NE(chat.body.find("from prefix"), std::string::npos);
  const fake_request sent = fake_->requests().back();
  EXPECT_EQ(sent.path, "/prefix/v1/chat/completions");
  EXPECT_NE(sent.body.find(R"("model":"qwen3-coder")"), std::string::npos);
  ASSERT_NE(sent.header("authorization"), nullptr);
  EXPECT_EQ(*sent.header("authorization"), "Bearer sk-prefixed");

  ASSERT_TRUE(fake_->script("GET", "/prefix/v1/models",
                            answer_of(R"({"data":[{"id":"qwen3"}]})")));
  const http_response list = ask(http_get("/v1/models"));
  ASSERT_EQ(list.status, 200) << list.body;
  for (const char *id : {R"("id":"prefixed\/qwen3")", R"("id":"azure\/gpt-4o")",
                         R"("id":"azure\/gpt-4o-mini")"})
    EXPECT_NE(list.body.find(id), std::string::npos) << id << list.body;

  // Passed through as it came, to the row's host, with the row's own
  // credential line.
  const std::string azure_path =
      "/openai/deployments/d1/chat/completions?api-version=2024-10-21";
  ASSERT_TRUE(fake_->script("POST", azure_path, answer_of(CHAT_ANSWER)));
  const http_response passed =
      ask(http_post("/azure" + azure_path, R"({"messages":[]})"));
  ASSERT_EQ(passed.status, 200) << passed.body;
  EXPECT_EQ(passed.body, CHAT_ANSWER);
  const fake_request relayed = fake_->requests().back();
  EXPECT_EQ(relayed.path, azure_path);
  ASSERT_NE(relayed.header("api-key"), nullptr);
  EXPECT_EQ(*relayed.header("api-key"), "sk-azure");
  EXPECT_EQ(relayed.header("authorization"), nullptr);

  reload(*daemon,
         "[provider.fresh]\nbase_url = '" + https_base("/prefix/v1") +
             "'\ndefault_model = 'qwen3'\nauth = 'none'\n",
         "reloaded on SIGHUP: trust store, providers, ");
  const http_response after = ask(http_get("/v1/models"));
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_NE(after.body.find(R"("id":"fresh\/qwen3")"), std::string::npos)
      << after.body;
  EXPECT_EQ(after.body.find("azure"), std::string::npos) << after.body;
  EXPECT_EQ(after.body.find("prefixed"), std::string::npos) << after.body;
  expect_rows_served(*daemon, "fresh");
}

// velto asks the daemon for its rows: a user row is a -p name, a key it
// stores, a model list, and one of the rows an unknown name is told of.
TEST_F(OwnRowsTest, VeltoNamesTheDaemonsRows)
{
  const auto daemon = start(four_rows());
  ASSERT_NE(daemon, nullptr);
  const auto run = [&](std::vector<std::string> args,
                       const std::string &input = "") {
    velto_call call;
    call.args = std::move(args);
    call.env = {{"HOME", daemon->home()}, {"VELTOD_KEYS_FILE", keys_path_}};
    call.input = input;
    return run_velto(call);
  };
  velto_result got = run({"keys", "set", "prefixed"}, "sk-new\n");
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "stored the key for prefixed; veltod uses it now\n");

  ASSERT_TRUE(fake_->script("POST", "/prefix/v1/chat/completions",
                            answer_of(CHAT_ANSWER)));
  got = run({"-p", "prefixed", "hi"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "from prefix\n");
  ASSERT_NE(fake_->requests().back().header("authorization"), nullptr);
  EXPECT_EQ(*fake_->requests().back().header("authorization"), "Bearer sk-new");

  got = run({"models", "-p", "azure"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "gpt-4o\ngpt-4o-mini\n");

  got = run({"-p", "nosuch", "hi"});
  EXPECT_EQ(got.status, 2);
  EXPECT_NE(got.err.find("mlx, prefixed, azure, local, claude)"),
            std::string::npos)
      << got.err;
  got = run({"keys", "set", "nosuch"}, "k\n");
  EXPECT_EQ(got.status, 2);
  EXPECT_NE(got.err.find("unknown provider 'nosuch' (known: velto,"),
            std::string::npos)
      << got.err;
  expect_rows_served(*daemon);
}

}  // namespace
