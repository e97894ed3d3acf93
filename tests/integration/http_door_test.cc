// The HTTP door on the daemon's own socket, end to end: OpenAI-form
// requests from a raw HTTP client, the real daemon with keys of its own,
// and the fake provider; what the client reads and what the provider saw.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/closed_port.h"
#include "support/daemon_process.h"
#include "support/fake_provider.h"
#include "support/fake_provider_suite.h"
#include "support/http_client.h"
#include "support/json_path.h"
#include "support/replies.h"
#include "support/run_as_nobody.h"
#include "support/strict_json.h"
#include "support/temp_dir.h"
#include "support/unix_listener.h"

namespace {

constexpr const char *OPENAI_PATH = "/v1/chat/completions";
constexpr const char *ANTHROPIC_PATH = "/v1/messages";
constexpr const char *CHAT = "/v1/chat/completions";
constexpr const char *DAEMON_OPENAI_KEY = "sk-daemon-openai-key-0001";
constexpr const char *DAEMON_ANTHROPIC_KEY = "sk-daemon-anthropic-key-01";

constexpr const char *OPENAI_ANSWER =
    R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"Hello there"},"finish_reason":"stop"}],"usage":{"prompt_tokens":7,"completion_tokens":3}})";
constexpr const char *ANTHROPIC_TOOL_ANSWER =
    R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"Checking."},{"type":"tool_use","id":"toolu_1","name":"get_weather","input":{"city":"Oslo"}}],"stop_reason":"tool_use","usage":{"input_tokens":11,"output_tokens":5}})";

class HttpDoorTest : public fake_provider_suite {
 protected:
  void SetUp() override
  {
    fake_provider_suite::SetUp();
    keys_path_ = folder_.path() + "/keys";
    ASSERT_TRUE(write_file_text(
        keys_path_, std::string("openai=") + DAEMON_OPENAI_KEY +
                        "\nanthropic=" + DAEMON_ANTHROPIC_KEY + "\n"));
    ASSERT_EQ(chmod(keys_path_.c_str(), 0600), 0);
    fake_answer openai;
    openai.body = OPENAI_ANSWER;
    ASSERT_TRUE(fake_->script("POST", OPENAI_PATH, openai));
    fake_answer anthropic;
    anthropic.body = ANTHROPIC_TOOL_ANSWER;
    ASSERT_TRUE(fake_->script("POST", ANTHROPIC_PATH, anthropic));
  }

  std::unique_ptr<daemon_process> start(header_list env = {},
                                        std::vector<std::string> args = {"-d"})
  {
    daemon_config config;
    config.args = std::move(args);
    config.env.emplace_back("VELTOD_KEYS_FILE", keys_path_);
    config.env.emplace_back("VELTOD_RETRIES", "0");
    for (auto &entry : env) config.env.push_back(std::move(entry));
    return start_daemon(std::move(config));
  }

  // One request on a connection of its own, and its response.
  static http_response ask(const daemon_process &daemon,
                           const std::string &request, bool is_head = false)
  {
    http_connection conn;
    EXPECT_TRUE(conn.open_unix(daemon.socket_path()));
    EXPECT_TRUE(conn.send(request));
    http_response response;
    EXPECT_TRUE(conn.read_response(&response, TEST_TIMEOUT_MS, is_head))
        << request;
    return response;
  }

  static std::string chat_body(const std::string &model,
                               const std::string &more = "")
  {
    return R"({"model":")" + model +
           R"(","messages":[{"role":"user","content":"Hi"}])" + more + "}";
  }

  temp_dir folder_;
  std::string keys_path_;
};

// A normal chat on conn is served: the check every fault test ends with,
// on the connection that saw the fault when it stays open, and on fresh
// ones to this row and another.
void expect_chat_served(http_connection *conn, const std::string &model)
{
  ASSERT_TRUE(conn->send(http_post(
      CHAT, R"({"model":")" + model +
                R"(","messages":[{"role":"user","content":"Hi"}]})")));
  http_response response;
  ASSERT_TRUE(conn->read_response(&response));
  EXPECT_EQ(response.status, 200) << response.body;
  const json_value answer(response.body);
  EXPECT_EQ(answer.text("object"), "chat.completion") << response.body;
}

void expect_rows_served(const daemon_process &daemon)
{
  for (const char *model : {"openai/gpt-4o", "anthropic/claude-sonnet-4-5"}) {
    http_connection conn;
    ASSERT_TRUE(conn.open_unix(daemon.socket_path()));
    expect_chat_served(&conn, model);
  }
}

TEST_F(HttpDoorTest, ChatAnswersAsAChatCompletionFromEitherDialect)
{
  auto daemon = start();
  ASSERT_NE(daemon, nullptr);
  struct chat_case {
    const char *model;
    const char *path;
    const char *sent_model;  // as the provider saw it
    const char *key;         // the credential it saw (the daemon's)
    const char *content;     // the message's content, as JSON
    const char *tool_calls;  // or "<absent>"
    const char *finish;
    const char *usage;
  } cases[] = {
      {"openai/gpt-4o", OPENAI_PATH, "gpt-4o", DAEMON_OPENAI_KEY, "Hello there",
       "<absent>", "stop",
       R"({"prompt_tokens":7,"completion_tokens":3,"total_tokens":10})"},
      {"anthropic/claude-sonnet-4-5", ANTHROPIC_PATH, "claude-sonnet-4-5",
       DAEMON_ANTHROPIC_KEY, "Checking.",
       R"([{"id":"toolu_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}}])",
       "tool_calls",
       R"({"prompt_tokens":11,"completion_tokens":5,"total_tokens":16})"},
  };
  for (const chat_case &c : cases) {
    SCOPED_TRACE(c.model);
    ASSERT_TRUE(fake_->reset());
    SetUp();
    // A dummy key, as tools that insist on one send: the daemon's wins.
    const http_response response =
        ask(*daemon, http_post(CHAT, chat_body(c.model),
                               "Authorization: Bearer sk-dummy\r\n"));
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_TRUE(is_strict_json(response.body.data(), response.body.size()));
    EXPECT_EQ(*response.header("content-type"), "application/json");
    const json_value answer(response.body);
    EXPECT_EQ(answer.text("object"), "chat.completion");
    EXPECT_EQ(answer.text("id").rfind("chatcmpl-", 0), 0u);
    EXPECT_EQ(answer.text("model"), c.model);
    EXPECT_EQ(answer.text("choices.0.message.role"), "assistant");
    EXPECT_EQ(answer.text("choices.0.message.content"), c.content);
    EXPECT_EQ(answer.text("choices.0.message.tool_calls"), c.tool_calls);
    EXPECT_EQ(answer.text("choices.0.finish_reason"), c.finish);
    EXPECT_EQ(answer.text("usage"), c.usage);

    const std::vector<fake_request> seen = fake_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, c.path);
    const json_value sent(seen[0].body);
    EXPECT_EQ(sent.text("model"), c.sent_model);
    EXPECT_EQ(sent.text("provider"), "<absent>");
    const std::string *bearer = seen[0].header("authorization");
    const std::string *api_key = seen[0].header("x-api-key");
    EXPECT_EQ(bearer != nullptr ? *bearer : *api_key,
              bearer != nullptr ? std::string("Bearer ") + c.key
                                : std::string(c.key));
  }
}

TEST_F(HttpDoorTest, ClientKeyOnlyForARowWithoutOneOfTheDaemons)
{
  auto daemon = start();
  ASSERT_NE(daemon, nullptr);
  // groq has no daemon key: the client's goes to it.
  fake_answer answer;
  answer.body = OPENAI_ANSWER;
  ASSERT_TRUE(fake_->script("POST", "/openai/v1/chat/completions", answer));
  const http_response response =
      ask(*daemon, http_post(CHAT, chat_body("groq/llama-3.1-8b-instant"),
                             "Authorization: Bearer gsk-client-key-123\r\n"));
  ASSERT_EQ(response.status, 200) << response.body;
  const std::vector<fake_request> seen = fake_->requests();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_NE(seen[0].header("authorization"), nullptr);
  EXPECT_EQ(*seen[0].header("authorization"), "Bearer gsk-client-key-123");
  EXPECT_EQ(daemon->stderr_text().find("gsk-client-key-123"),
            std::string::npos);
}

TEST_F(HttpDoorTest, BareModelGoesToTheDefaultRowOrIsRefusedNamingTheRows)
{
  {
    auto daemon = start();
    ASSERT_NE(daemon, nullptr);
    const http_response refused =
        ask(*daemon, http_post(CHAT, chat_body("gpt-4o")));
    EXPECT_EQ(refused.status, 400);
    const json_value error(refused.body);
    EXPECT_EQ(error.text("error.type"), "invalid_request_error");
    EXPECT_EQ(error.text("error.param"), "model");
    EXPECT_NE(error.text("error.message").find("anthropic/"),
              std::string::npos);
    EXPECT_TRUE(fake_->requests().empty());
  }
  auto daemon = start({{"VELTOD_HTTP_DEFAULT_PROVIDER", "openai"}});
  ASSERT_NE(daemon, nullptr);
  // A name whose first segment is no row is a bare model too.
  const http_response served =
      ask(*daemon, http_post(CHAT, chat_body("meta-llama/Llama-3")));
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(json_value(served.body).text("model"), "openai/meta-llama/Llama-3");
  ASSERT_EQ(fake_->requests().size(), 1u);
  EXPECT_EQ(json_value(fake_->requests()[0].body).text("model"),
            "meta-llama/Llama-3");
}

TEST_F(HttpDoorTest, StreamedChatIsChunkEventsThenDone)
{
  auto daemon = start();
  ASSERT_NE(daemon, nullptr);
  fake_answer stream;
  for (
      const char *piece :
      {R"({"choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"}}]})",
       R"({"choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":"stop"}]})",
       R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2}})",
       "[DONE]"})
    stream.chunks.push_back({event(piece)});
  ASSERT_TRUE(fake_->script("POST", OPENAI_PATH, stream));
  http_connection conn;
  ASSERT_TRUE(conn.open_unix(daemon->socket_path()));
  ASSERT_TRUE(conn.send(http_post(
      CHAT,
      chat_body("openai/gpt-4o",
                R"(,"stream":true,"stream_options":{"include_usage":true})"))));
  http_response response;
  ASSERT_TRUE(conn.read_response(&response));
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(*response.header("content-type"), "text/event-stream");
  const std::vector<std::string> events = event_data(response.body);
  ASSERT_EQ(events.size(), 5u) << response.body;
  const json_value first(events[0]);
  EXPECT_EQ(first.text("object"), "chat.completion.chunk");
  EXPECT_EQ(first.text("model"), "openai/gpt-4o");
  EXPECT_EQ(first.text("choices.0.delta.role"), "assistant");
  EXPECT_EQ(first.text("choices.0.delta.content"), "Hel");
  EXPECT_EQ(json_value(events[1]).text("choices.0.delta.content"), "lo");
  EXPECT_EQ(json_value(events[2]).text("choices.0.finish_reason"), "stop");
  EXPECT_EQ(json_value(events[3]).text("usage.total_tokens"), "5");
  EXPECT_EQ(events[4], "[DONE]");
  // The connection carries the next request.
  expect_chat_served(&conn, "anthropic/claude-sonnet-4-5");
}

TEST_F(HttpDoorTest, StreamCutShortEndsWithAnErrorEventNotDone)
{
  auto daemon = start();
  ASSERT_NE(daemon, nullptr);
  fake_answer cut;
  cut.chunks.push_back(
      {event(R"({"choices":[{"index":0,"delta":{"content":"Hal"}}]})")});
  ASSERT_TRUE(fake_->script("POST", OPENAI_PATH, cut));
  const http_response response =
      ask(*daemon,
          http_post(CHAT, chat_body("openai/gpt-4o", R"(,"stream":true)")));
  ASSERT_EQ(response.status, 200);
  const std::vector<std::string> events = event_data(response.body);
  ASSERT_EQ(events.size(), 2u) << response.body;
  EXPECT_EQ(json_value(events[0]).text("choices.0.delta.content"), "Hal");
  EXPECT_NE(json_value(events[1]).text("error.message").find("ended before"),
            std::string::npos)
      << events[1];
  ASSERT_TRUE(fake_->reset());
  SetUp();
  expect_rows_served(*daemon);
}

TEST_F(HttpDoorTest, ProviderErrorKeepsItsStatusAndWait)
{
  auto daemon = start();
  ASSERT_NE(daemon, nullptr);
  fake_answer limited;
  limited.status = 429;
  limited.headers = {{"retry-after", "7"}};
  limited.body =
      R"({"error":{"message":"Rate limit reached","type":"requests","param":null,"code":"rate_limit_exceeded"}})";
  ASSERT_TRUE(fake_->script("POST", OPENAI_PATH, limited));
  for (const char *more : {"", R"(,"stream":true)"}) {
    SCOPED_TRACE(more);
    const http_response response =
        ask(*daemon, http_post(CHAT, chat_body("openai/gpt-4o", more)));
    EXPECT_EQ(response.status, 429);
    ASSERT_NE(response.header("retry-after"), nullptr);
    EXPECT_EQ(*response.header("retry-after"), "7");
    EXPECT_EQ(*response.header("retry-after-ms"), "7000");
    const json_value error(response.body);
    EXPECT_EQ(error.text("error.message"), "Rate limit reached");
    EXPECT_EQ(error.text("error.code"), "rate_limit_exceeded");
  }
}

TEST_F(HttpDoorTest, DoorErrorsAreOpenAiErrorsAndTheConnectionGoesOn)
{
  auto daemon = start();
  ASSERT_NE(daemon, nullptr);
  struct error_case {
    const char *name;
    std::string request;
    int status;
    const char *allow;  // the Allow field, or null
    bool is_head;
  } cases[] = {
      {"UnknownPath", http_get("/v1/nothing"), 404, nullptr, false},
      {"UnknownRow", http_get("/nosuchrow/v1/models"), 404, nullptr, false},
      {"GetOnChat", http_get(CHAT), 405, "POST", false},
      {"PostOnModels", http_post("/v1/models", "{}"), 405, "GET", false},
      {"Head", "HEAD /v1/models HTTP/1.1\r\nHost: localhost\r\n\r\n", 405,
       "GET", true},
      {"NotJson", http_post(CHAT, "{\"model\":"), 400, nullptr, false},
      {"NotAnObject", http_post(CHAT, "[1]"), 400, nullptr, false},
      {"NoModel", http_post(CHAT, R"({"messages":[]})"), 400, nullptr, false},
      {"BackendRow", http_post(CHAT, chat_body("velto/zai-glm-4.6")), 400,
       nullptr, false},
  };
  http_connection conn;
  ASSERT_TRUE(conn.open_unix(daemon->socket_path()));
  for (const error_case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn.send(c.request));
    http_response response;
    ASSERT_TRUE(conn.read_response(&response, TEST_TIMEOUT_MS, c.is_head));
    EXPECT_EQ(response.status, c.status);
    EXPECT_TRUE(response.keep_alive);
    if (c.allow != nullptr) {
      ASSERT_NE(response.header("allow"), nullptr);
      EXPECT_EQ(*response.header("allow"), c.allow);
    }
    if (!c.is_head) {
      const json_value error(response.body);
      EXPECT_NE(error.text("error.message"), "<absent>") << response.body;
      EXPECT_NE(error.text("error.type"), "<absent>");
    }
  }
  EXPECT_TRUE(fake_->requests().empty());
  expect_chat_served(&conn, "openai/gpt-4o");
  expect_rows_served(*daemon);
}

TEST_F(HttpDoorTest, PipelinedRequestsAreAnsweredInOrder)
{
  auto daemon = start();
  ASSERT_NE(daemon, nullptr);
  http_connection conn;
  ASSERT_TRUE(conn.open_unix(daemon->socket_path()));
  ASSERT_TRUE(conn.send(http_post(CHAT, chat_body("anthropic/claude")) +
                        http_get("/v1/nothing") +
                        http_post(CHAT, chat_body("openai/gpt-4o"))));
  const char *expected[] = {"anthropic/claude", nullptr, "openai/gpt-4o"};
  for (const char *model : expected) {
    http_response response;
    ASSERT_TRUE(conn.read_response(&response));
    if (model == nullptr) {
      EXPECT_EQ(response.status, 404);
      continue;
    }
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(json_value(response.body).text("model"), model);
  }
}

TEST_F(HttpDoorTest, ConnectionCloseAndHttp10EndTheConnection)
{
  auto daemon = start();
  ASSERT_NE(daemon, nullptr);
  for (const char *request :
       {"GET /v1/x HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
        "GET /v1/x HTTP/1.0\r\n\r\n"}) {
    SCOPED_TRACE(request);
    http_connection conn;
    ASSERT_TRUE(conn.open_unix(daemon->socket_path()));
    ASSERT_TRUE(conn.send(request));
    http_response response;
    ASSERT_TRUE(conn.read_response(&response));
    EXPECT_EQ(response.status, 404);
    EXPECT_FALSE(response.keep_alive);
    EXPECT_TRUE(conn.closes_within(TEST_TIMEOUT_MS));
  }
}

TEST_F(HttpDoorTest, ChunkedBodyAndExpectContinueAreRead)
{
  auto daemon = start();
  ASSERT_NE(daemon, nullptr);
  const std::string body = chat_body("openai/gpt-4o");
  http_connection conn;
  ASSERT_TRUE(conn.open_unix(daemon->socket_path()));
  // The head first, waiting for "100 Continue" before the body.
  ASSERT_TRUE(
      conn.send("POST /v1/chat/completions HTTP/1.1\r\n"
                "Host: localhost\r\nContent-Type: application/json\r\n"
                "Expect: 100-continue\r\n"
                "Transfer-Encoding: chunked\r\n\r\n"));
  http_response interim;
  ASSERT_TRUE(conn.read_response(&interim));
  EXPECT_EQ(interim.status, 100);
  const size_t half = body.size() / 2;
  char sizes[64];
  snprintf(sizes, sizeof sizes, "%zx\r\n", half);
  std::string chunked = sizes + body.substr(0, half) + "\r\n";
  snprintf(sizes, sizeof sizes, "%zx\r\n", body.size() - half);
  chunked += sizes + body.substr(half) + "\r\n0\r\n\r\n";
  ASSERT_TRUE(conn.send(chunked));
  http_response response;
  ASSERT_TRUE(conn.read_response(&response));
  EXPECT_EQ(response.status, 200) << response.body;
  ASSERT_EQ(fake_->requests().size(), 1u);
  EXPECT_EQ(json_value(fake_->requests()[0].body).text("messages.0.content"),
            "Hi");
}

TEST_F(HttpDoorTest, ModelListNamesEveryRowWithAKeyAndLeavesFailuresOut)
{
  fake_answer openai_list;
  openai_list.body = R"({"data":[{"id":"gpt-4o"},{"id":"gpt-5"}]})";
  ASSERT_TRUE(fake_->script("GET", "/v1/models", openai_list));
  // The fake answers every row's path alike: mlx (a local row, which needs
  // no key) lists the same; ollama's /api/tags is not scripted (404) and
  // groq fails, so both are left out, and rows without a key are not asked.
  ASSERT_TRUE(write_file_text(
      keys_path_,
      std::string("openai=") + DAEMON_OPENAI_KEY + "\ngroq=gsk-1\n"));
  fake_answer groq_down;
  groq_down.status = 500;
  groq_down.body = R"({"error":{"message":"down"}})";
  ASSERT_TRUE(fake_->script("GET", "/openai/v1/models", groq_down));
  auto daemon = start();
  ASSERT_NE(daemon, nullptr);

  const http_response list = ask(*daemon, http_get("/v1/models"));
  ASSERT_EQ(list.status, 200) << list.body;
  const json_value models(list.body);
  EXPECT_EQ(models.text("object"), "list");
  EXPECT_EQ(
      models.text("data"),
      R"([{"id":"openai\/gpt-4o","object":"model","created":0,"owned_by":"openai"},)"
      R"({"id":"openai\/gpt-5","object":"model","created":0,"owned_by":"openai"},)"
      R"({"id":"mlx\/gpt-4o","object":"model","created":0,"owned_by":"mlx"},)"
      R"({"id":"mlx\/gpt-5","object":"model","created":0,"owned_by":"mlx"}])");
  const size_t asked = fake_->requests().size();

  // One model by its id (as the SDKs send it, percent-encoded), from the
  // kept list: no second call.
  const http_response one = ask(*daemon, http_get("/v1/models/openai%2Fgpt-5"));
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(json_value(one.body).text("id"), "openai/gpt-5");
  EXPECT_EQ(fake_->requests().size(), asked);
  for (const char *missing :
       {"/v1/models/openai%2Fgpt-9", "/v1/models/groq%2Fllama",
        "/v1/models/nobody%2Fx", "/v1/models/bad%zz"}) {
    SCOPED_TRACE(missing);
    const http_response absent = ask(*daemon, http_get(missing));
    EXPECT_EQ(absent.status, 404);
    EXPECT_EQ(json_value(absent.body).text("error.code"), "model_not_found");
  }
  expect_rows_served(*daemon);
}

TEST_F(HttpDoorTest, AuditRecordSaysTheDoorMethodAndPath)
{
  auto daemon = start({}, {"-d", "-g"});
  ASSERT_NE(daemon, nullptr);
  const http_response response =
      ask(*daemon,
          http_post("/v1/chat/completions?x=1", chat_body("openai/gpt-4o")));
  ASSERT_EQ(response.status, 200);
  ASSERT_TRUE(daemon->wait_for_stderr("\"door\"", TEST_TIMEOUT_MS));
  const std::vector<std::string> records =
      audit_record_lines(daemon->stderr_text());
  ASSERT_EQ(records.size(), 1u);
  const json_value record(records[0]);
  EXPECT_EQ(record.text("door"), "http");
  EXPECT_EQ(record.text("method"), "POST");
  EXPECT_EQ(record.text("path"), "/v1/chat/completions");
  EXPECT_EQ(record.text("provider"), "openai");
  EXPECT_EQ(record.text("model"), "gpt-4o");
  EXPECT_EQ(daemon->stderr_text().find(DAEMON_OPENAI_KEY), std::string::npos);
}

}  // namespace

namespace {

TEST_F(HttpDoorTest, MalformedAndHostileRequestsGetA4xxAndReachNoProvider)
{
  auto daemon = start({{"VELTOD_CLIENT_TIMEOUT", "1"}});
  ASSERT_NE(daemon, nullptr);
  const std::string body = R"({"model":"openai/gpt-4o","messages":[]})";
  const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n";
  const std::string length =
      "Content-Length: " + std::to_string(body.size()) + "\r\n";
  struct hostile_case {
    const char *name;
    std::string bytes;
    int status;  // 0: the daemon closes without an answer
  } cases[] = {
      // Smuggling shapes: two framings, or one read two ways.
      {"LengthAndChunked",
       head + length + "Transfer-Encoding: chunked\r\n\r\n" + body, 400},
      {"ChunkedAndLength",
       head + "Transfer-Encoding: chunked\r\n" + length + "\r\n0\r\n\r\n", 400},
      {"TwoLengths", head + length + length + "\r\n" + body, 400},
      {"TwoDifferentLengths",
       head + length + "Content-Length: 3\r\n\r\n" + body, 400},
      {"BlankBeforeColon", head + "Content-Length : 3\r\n\r\n" + body, 400},
      {"CodingBeforeChunked",
       head + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"BadChunkSize",
       head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + body +
           "\r\n0\r\n\r\n",
       400},
      {"NegativeLength", head + "Content-Length: -1\r\n\r\n", 400},
      {"FoldedHeader",
       head + "X-Note: one\r\n two\r\n" + length + "\r\n" + body, 400},
      {"FoldedFirstField",
       "POST /v1/chat/completions HTTP/1.1\r\n Host: x\r\n" + length + "\r\n" +
           body,
       400},
      {"NulInValue",
       head + std::string("X-Note: a\0b\r\n", 14) + length + "\r\n" + body,
       400},
      {"CrInValue", head + "X-Note: a\rb\r\n" + length + "\r\n" + body, 400},
      {"NoHost", "GET /v1/models HTTP/1.1\r\n\r\n", 400},
      {"TwoHosts", "GET /v1/models HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       400},
      {"OtherExpectation", head + length + "Expect: 200-ok\r\n\r\n" + body,
       417},
      {"HttpTwoLine", "GET /v1/models HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"UnknownMethod", "BREW /v1/models HTTP/1.1\r\nHost: x\r\n\r\n", 405},
      // HTTP/2's preface reads as an unknown method.
      {"Http2Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 405},
      {"BodyTooLarge", head + "Content-Length: 10485761\r\n\r\n" + body, 413},
      {"MegabyteHeader",
       head + "X-Pad: " + std::string(1 << 20, 'a') + "\r\n" + length + "\r\n" +
           body,
       431},
      {"MegabytePath",
       "GET /v1/" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       414},
      {"ManyFields",
       [] {
         std::string many = "GET /v1/models HTTP/1.1\r\nHost: x\r\n";
         for (int i = 0; i < 200; i++)
           many += "X-" + std::to_string(i) + ": 1\r\n";
         return many + "\r\n";
       }(),
       431},
      // A client that never finishes its head is closed at the client
      // timeout, however slowly it goes on.
      {"Slowloris", "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nX-", 0},
  };
  for (const hostile_case &c : cases) {
    SCOPED_TRACE(c.name);
    http_connection conn;
    ASSERT_TRUE(conn.open_unix(daemon->socket_path()));
    // The daemon may stop reading before a long request is all sent.
    static_cast<void>(conn.send(c.bytes));
    if (c.status == 0) {
      EXPECT_TRUE(conn.closes_within(TEST_TIMEOUT_MS));
    } else {
      http_response response;
      ASSERT_TRUE(conn.read_response(&response));
      EXPECT_EQ(response.status, c.status) << response.body;
      EXPECT_FALSE(response.keep_alive);
      const json_value error(response.body);
      EXPECT_NE(error.text("error.message"), "<absent>") << response.body;
      EXPECT_TRUE(conn.closes_within(TEST_TIMEOUT_MS));
    }
    EXPECT_TRUE(fake_->requests().empty());
  }
  expect_rows_served(*daemon);
}

}  // namespace

// ---- the loopback TCP port
// ---------------------------------------------------

namespace {

// The port the daemon's ready lines name ("Veltod HTTP door on ADDR:PORT").
uint16_t door_port(const daemon_process &daemon)
{
  const std::string err = daemon.stderr_text();
  const size_t at = err.find("Veltod HTTP door on ");
  if (at == std::string::npos) return 0;
  const size_t colon = err.find("]:", at) != std::string::npos
                           ? err.find("]:", at) + 1
                           : err.find(':', at + 20);
  return static_cast<uint16_t>(std::stoul(err.substr(colon + 1)));
}

// The status of one chat over the TCP port, from a process of nobody's:
// what the client reads, or -1 when it reads no whole answer.
int status_as_nobody(uint16_t port)
{
  return run_as_nobody([port] {
    http_connection conn;
    if (!conn.open_tcp(port)) return 1;
    conn.send(http_post(CHAT, R"({"model":"openai/gpt-4o","messages":[]})"));
    http_response response;
    if (!conn.read_response(&response)) return 2;
    return response.status == 403 &&
                   response.body.find("\"error\"") != std::string::npos
               ? 0
               : 3;
  });
}

TEST_F(HttpDoorTest, TcpPortServesOnlyTheDaemonsUser)
{
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "[::1]" : "127.0.0.1");
    auto daemon =
        start({{"VELTOD_HTTP_LISTEN", ipv6 ? "[::1]:0" : "127.0.0.1:0"}});
    ASSERT_NE(daemon, nullptr);
    const uint16_t port = door_port(*daemon);
    ASSERT_NE(port, 0) << daemon->stderr_text();
    http_connection conn;
    ASSERT_TRUE(conn.open_tcp(port, ipv6));
    expect_chat_served(&conn, "anthropic/claude-sonnet-4-5");
    if (getuid() == 0 && !ipv6) {
      ASSERT_TRUE(fake_->reset());
      SetUp();
      EXPECT_EQ(status_as_nobody(port), 0);
      EXPECT_TRUE(daemon->wait_for_stderr(
          "HTTP client refused: uid 65534 is not the daemon's user",
          TEST_TIMEOUT_MS));
      EXPECT_TRUE(fake_->requests().empty());
      // The refusal spares the connection that was already served, and
      // the next ones.
      expect_chat_served(&conn, "openai/gpt-4o");
      expect_rows_served(*daemon);
    }
  }
}

TEST_F(HttpDoorTest, TcpPortRefusesWhatWebPagesSend)
{
  auto daemon = start({{"VELTOD_HTTP_LISTEN", "127.0.0.1:0"}});
  ASSERT_NE(daemon, nullptr);
  const uint16_t port = door_port(*daemon);
  ASSERT_NE(port, 0);
  const std::string body = chat_body("openai/gpt-4o");
  struct page_case {
    const char *name;
    std::string request;
    int status;
  } cases[] = {
      // A name rebound to 127.0.0.1 comes with its own Host.
      {"ReboundHost",
       "POST /v1/chat/completions HTTP/1.1\r\nHost: evil.test:" +
           std::to_string(port) + "\r\nContent-Type: text/plain\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
       403},
      {"CrossOriginPost",
       http_post(CHAT, body, "Origin: https://evil.test\r\n"), 403},
      {"NullOrigin", http_post(CHAT, body, "Origin: null\r\n"), 403},
      {"LocalOrigin",
       http_post(CHAT, body, "Origin: http://localhost:3000\r\n"), 200},
      {"LoopbackHost",
       "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" +
           std::to_string(port) + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body,
       200},
  };
  for (const page_case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_->reset());
    SetUp();
    http_connection conn;
    ASSERT_TRUE(conn.open_tcp(port));
    ASSERT_TRUE(conn.send(c.request));
    http_response response;
    ASSERT_TRUE(conn.read_response(&response));
    EXPECT_EQ(response.status, c.status) << response.body;
    EXPECT_EQ(fake_->requests().size(), c.status == 200 ? 1u : 0u);
  }
  // The Unix socket asks nothing of the Host: no browser reaches it.
  EXPECT_EQ(
      ask(*daemon, "GET /v1/x HTTP/1.1\r\nHost: evil.test\r\n\r\n").status,
      404);
  expect_rows_served(*daemon);
}

TEST_F(HttpDoorTest, ServiceManagerHandsOverBothSockets)
{
  temp_dir dir;
  const std::string path = dir.path() + "/activated.sock";
  const int unix_listener = bound_unix_socket(path, true);
  ASSERT_GE(unix_listener, 0);
  const int tcp_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof address;
  ASSERT_EQ(bind(tcp_listener, reinterpret_cast<sockaddr *>(&address), len), 0);
  ASSERT_EQ(listen(tcp_listener, 8), 0);
  ASSERT_EQ(
      getsockname(tcp_listener, reinterpret_cast<sockaddr *>(&address), &len),
      0);
  const uint16_t port = ntohs(address.sin_port);
  daemon_config config;
  config.args = {"-f"};
  config.env.emplace_back("VELTOD_KEYS_FILE", keys_path_);
  // The TCP socket first: the daemon tells them apart by kind.
  config.activation_fd = tcp_listener;
  config.second_activation_fd = unix_listener;
  auto daemon = start_daemon(std::move(config));
  close(unix_listener);
  close(tcp_listener);
  ASSERT_NE(daemon, nullptr);
  EXPECT_NE(daemon->stderr_text().find("Veltod HTTP door on 127.0.0.1:" +
                                       std::to_string(port)),
            std::string::npos)
      << daemon->stderr_text();
  http_connection tcp;
  ASSERT_TRUE(tcp.open_tcp(port));
  expect_chat_served(&tcp, "openai/gpt-4o");
  http_connection local;
  ASSERT_TRUE(local.open_unix(path));
  expect_chat_served(&local, "anthropic/claude-sonnet-4-5");
}

}  // namespace

// ---- the pass-through
// --------------------------------------------------------

namespace {

// The output of a command run by the shell, and whether it exited 0.
bool run_command(const std::string &command, std::string *output)
{
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    output->append(buffer, n);
  return pclose(pipe) == 0;
}

TEST_F(HttpDoorTest, PassThroughRelaysAnyEndpointAsItCameBothWays)
{
  auto daemon = start({}, {"-d", "-g"});
  ASSERT_NE(daemon, nullptr);
  // A Responses-API stream, in pieces, as curl sees it on the socket.
  fake_answer stream;
  stream.headers = {{"x-request-id", "req_1"}, {"openai-processing-ms", "9"}};
  for (const char *piece :
       {"event: response.created\ndata: {\"type\":\"response.created\"}\n\n",
        "event: response.output_text.delta\ndata: {\"delta\":\"Hi\"}\n\n",
        "event: response.completed\ndata: "
        "{\"type\":\"response.completed\"}\n\n"})
    stream.chunks.push_back({piece, 20});
  ASSERT_TRUE(fake_->script("POST", "/v1/responses?stream=true", stream));
  const std::string body =
      R"({"model":"gpt-5","input":"Hi","stream":true,"n":1.50})";
  const std::string body_file = folder_.path() + "/body.json";
  ASSERT_TRUE(write_file_text(body_file, body));
  std::string out;
  ASSERT_TRUE(run_command(
      "curl -sS -i --unix-socket " + daemon->socket_path() +
          " http://localhost/openai/v1/responses?stream=true"
          " -H 'Content-Type: application/json' -H 'OpenAI-Beta: x1'"
          " -H 'Authorization: Bearer sk-dummy' --data-binary @" +
          body_file,
      &out))
      << out;
  EXPECT_NE(out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("x-request-id: req_1\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("content-type: text/event-stream\r\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("\r\n\r\nevent: response.created\ndata: "
                     "{\"type\":\"response.created\"}\n\nevent: "
                     "response.output_text.delta\ndata: {\"delta\":\"Hi\"}\n\n"
                     "event: response.completed\n"),
            std::string::npos)
      << out;
  std::vector<fake_request> seen = fake_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, body);  // the number keeps its digits
  ASSERT_NE(seen[0].header("authorization"), nullptr);
  EXPECT_EQ(*seen[0].header("authorization"),
            std::string("Bearer ") + DAEMON_OPENAI_KEY);
  ASSERT_NE(seen[0].header("openai-beta"), nullptr);
  EXPECT_EQ(*seen[0].header("openai-beta"), "x1");
  EXPECT_EQ(seen[0].header("expect"), nullptr);
  ASSERT_TRUE(daemon->wait_for_stderr(
      "\"path\": \"\\/openai\\/v1\\/responses\"", TEST_TIMEOUT_MS))
      << daemon->stderr_text();

  // A body of the largest size a request may have, through curl as well.
  ASSERT_TRUE(fake_->reset());
  SetUp();
  fake_answer stored;
  stored.status = 201;
  stored.body = R"({"id":"file_1"})";
  ASSERT_TRUE(fake_->script("PUT", "/v1/files/f1", stored));
  std::string large(10485760, 'x');
  for (size_t i = 0; i < large.size(); i += 4099) large[i] = 'y';
  ASSERT_TRUE(write_file_text(body_file, large));
  out.clear();
  ASSERT_TRUE(run_command("curl -sS -i -X PUT --unix-socket " +
                              daemon->socket_path() +
                              " http://localhost/openai/v1/files/f1"
                              " -H 'Content-Type: application/octet-stream'"
                              " --data-binary @" +
                              body_file,
                          &out))
      << out.substr(0, 400);
  EXPECT_NE(out.find("HTTP/1.1 201 Created\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find(R"({"id":"file_1"})"), std::string::npos) << out;
  seen = fake_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body, large);
  expect_rows_served(*daemon);
}

// Bytes from conn's socket until text is among them (true) or the time is
// up.
bool read_until(http_connection *conn, const std::string &text,
                std::string *got)
{
  const long long deadline = monotonic_ms() + TEST_TIMEOUT_MS;
  while (got->find(text) == std::string::npos) {
    pollfd ready{conn->fd(), POLLIN, 0};
    const long long left = deadline - monotonic_ms();
    if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(conn->fd(), buffer, sizeof buffer);
    if (n <= 0) return false;
    got->append(buffer, static_cast<size_t>(n));
  }
  return true;
}

TEST_F(HttpDoorTest, PassThroughSendsEachPieceAsItComes)
{
  auto daemon = start();
  ASSERT_NE(daemon, nullptr);
  fake_answer stream;
  stream.chunks = {{"data: first\n\n"}, {"data: second\n\n", 0, true}};
  ASSERT_TRUE(fake_->script("GET", "/v1/events", stream));
  http_connection conn;
  ASSERT_TRUE(conn.open_unix(daemon->socket_path()));
  ASSERT_TRUE(conn.send(http_get("/openai/v1/events")));
  std::string got;
  // The first piece is out while the provider holds the second back.
  ASSERT_TRUE(read_until(&conn, "data: first", &got)) << got;
  ASSERT_TRUE(fake_->wait_for_held(1, TEST_TIMEOUT_MS));
  EXPECT_EQ(got.find("second"), std::string::npos);
  ASSERT_TRUE(fake_->release());
  EXPECT_TRUE(read_until(&conn, "data: second\n\n\r\n0\r\n\r\n", &got)) << got;
}

TEST_F(HttpDoorTest, PassThroughKeepsStatusFieldsAndTheClientsVersion)
{
  auto daemon = start({{"VELTOD_HTTP_LISTEN", "127.0.0.1:0"}});
  ASSERT_NE(daemon, nullptr);
  const uint16_t port = door_port(*daemon);
  fake_answer limited;
  limited.status = 429;
  limited.headers = {{"retry-after", "3"}, {"request-id", "req_9"}};
  limited.body = R"({"type":"error","error":{"type":"rate_limit_error"}})";
  ASSERT_TRUE(fake_->script("POST", "/v1/messages/count_tokens", limited));
  fake_answer gone;
  gone.status = 204;
  ASSERT_TRUE(fake_->script("DELETE", "/v1/files/f1", gone));
  http_connection conn;
  ASSERT_TRUE(conn.open_tcp(port));
  ASSERT_TRUE(conn.send(http_post("/anthropic/v1/messages/count_tokens",
                                  R"({"model":"claude","messages":[]})",
                                  "anthropic-version: 2024-01-01\r\n"
                                  "x-api-key: sk-dummy\r\n")));
  http_response response;
  ASSERT_TRUE(conn.read_response(&response));
  EXPECT_EQ(response.status, 429);
  ASSERT_NE(response.header("retry-after"), nullptr);
  EXPECT_EQ(*response.header("retry-after"), "3");
  EXPECT_EQ(*response.header("request-id"), "req_9");
  EXPECT_EQ(response.body, limited.body);
  // The next request on the same connection: an answer without a body.
  ASSERT_TRUE(
      conn.send("DELETE /anthropic/v1/files/f1 HTTP/1.1\r\n"
                "Host: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(conn.read_response(&response));
  EXPECT_EQ(response.status, 204);
  EXPECT_TRUE(response.body.empty());

  const std::vector<fake_request> seen = fake_->requests();
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_NE(seen[0].header("x-api-key"), nullptr);
  EXPECT_EQ(*seen[0].header("x-api-key"), DAEMON_ANTHROPIC_KEY);
  // The client's own version, not the row's fixed one beside it.
  size_t versions = 0;
  for (const auto &field : seen[0].headers)
    if (field.first == "anthropic-version") versions++;
  EXPECT_EQ(versions, 1u);
  EXPECT_EQ(*seen[0].header("anthropic-version"), "2024-01-01");
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(*seen[1].header("anthropic-version"), "2023-06-01");
  expect_chat_served(&conn, "openai/gpt-4o");
}

TEST_F(HttpDoorTest, PassThroughCountsTheUsageOfItsRowsDialect)
{
  auto daemon = start({}, {"-d", "-g"});
  ASSERT_NE(daemon, nullptr);
  fake_answer stream;
  for (
      const char *piece :
      {R"({"choices":[{"index":0,"delta":{"content":"Hi"}}]})",
       R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":4,"completion_tokens":6}})",
       "[DONE]"})
    stream.chunks.push_back({event(piece)});
  ASSERT_TRUE(fake_->script("POST", OPENAI_PATH, stream));
  const http_response streamed =
      ask(*daemon, http_post("/openai/v1/chat/completions",
                             chat_body("gpt-4o", R"(,"stream":true)")));
  ASSERT_EQ(streamed.status, 200);
  EXPECT_EQ(event_data(streamed.body).back(), "[DONE]");
  const http_response whole =
      ask(*daemon, http_post("/anthropic/v1/messages", chat_body("claude-x")));
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, ANTHROPIC_TOOL_ANSWER);
  ASSERT_TRUE(poll_until(TEST_TIMEOUT_MS, [&] {
    return audit_record_lines(daemon->stderr_text()).size() >= 2;
  }));
  const std::vector<std::string> records =
      audit_record_lines(daemon->stderr_text());
  const json_value first(records[0]);
  EXPECT_EQ(first.text("door"), "http");
  EXPECT_EQ(first.text("path"), "/openai/v1/chat/completions");
  EXPECT_EQ(first.text("provider"), "openai");
  EXPECT_EQ(first.text("model"), "gpt-4o");
  EXPECT_EQ(first.text("status_code"), "200");
  EXPECT_EQ(first.text("usage.token_in"), "4");
  EXPECT_EQ(first.text("usage.token_out"), "6");
  const json_value second(records[1]);
  EXPECT_EQ(second.text("provider"), "anthropic");
  EXPECT_EQ(second.text("usage.token_in"), "11");
  EXPECT_EQ(daemon->stderr_text().find(DAEMON_OPENAI_KEY), std::string::npos);
}

TEST_F(HttpDoorTest, PassThroughFailureIsA502AndACutAnswerStaysCut)
{
  const closed_port nobody_listens;
  auto daemon = start({{"VELTOD_MLX_HOST", nobody_listens.authority()}});
  ASSERT_NE(daemon, nullptr);
  const http_response unreachable = ask(*daemon, http_get("/mlx/v1/models"));
  EXPECT_EQ(unreachable.status, 502);
  EXPECT_NE(json_value(unreachable.body)
                .text("error.message")
                .find("Provider error: "),
            std::string::npos);
  fake_answer cut;
  cut.body = std::string(200000, 'a');
  cut.drop_after = 1000;
  ASSERT_TRUE(fake_->script("GET", "/v1/files/big", cut));
  http_connection conn;
  ASSERT_TRUE(conn.open_unix(daemon->socket_path()));
  ASSERT_TRUE(conn.send(http_get("/openai/v1/files/big")));
  http_response response;
  EXPECT_FALSE(conn.read_response(&response));
  ASSERT_TRUE(fake_->reset());
  SetUp();
  expect_rows_served(*daemon);
}

}  // namespace

// ---- embeddings
// ---------------------------------------------------------------

namespace {

TEST_F(HttpDoorTest, EmbeddingsGoToTheRowsEndpointWithTheBareModel)
{
  auto daemon = start({}, {"-d", "-g"});
  ASSERT_NE(daemon, nullptr);
  const std::string vectors =
      R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[0.125,-1.5e-3]}],"model":"text-embedding-3-small","usage":{"prompt_tokens":2,"total_tokens":2}})";
  fake_answer answer;
  answer.body = vectors;
  ASSERT_TRUE(fake_->script("POST", "/v1/embeddings", answer));
  ASSERT_TRUE(fake_->script("POST", "/v1beta/openai/embeddings", answer));
  struct embedding_case {
    const char *model;
    const char *path;
    const char *credential;  // the field the provider saw, or null
  } cases[] = {
      {"openai/text-embedding-3-small", "/v1/embeddings", "authorization"},
      // No daemon key for gemini: the client's own goes.
      {"gemini/text-embedding-004", "/v1beta/openai/embeddings",
       "authorization"},
  };
  for (const embedding_case &c : cases) {
    SCOPED_TRACE(c.model);
    ASSERT_TRUE(fake_->reset());
    SetUp();
    ASSERT_TRUE(fake_->script("POST", c.path, answer));
    const http_response response = ask(
        *daemon, http_post("/v1/embeddings",
                           std::string(R"({"model":")") + c.model +
                               R"(","input":["hi"],"dimensions":256})",
                           "Authorization: Bearer sk-client-gemini-key\r\n"));
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(response.body, vectors);
    const std::vector<fake_request> seen = fake_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, c.path);
    const json_value sent(seen[0].body);
    EXPECT_EQ(sent.text("model"),
              std::string(c.model).substr(std::string(c.model).find('/') + 1));
    EXPECT_EQ(sent.text("dimensions"), "256");
    ASSERT_NE(seen[0].header(c.credential), nullptr);
    EXPECT_EQ(*seen[0].header(c.credential),
              std::string(c.model).starts_with("openai")
                  ? std::string("Bearer ") + DAEMON_OPENAI_KEY
                  : std::string("Bearer sk-client-gemini-key"));
  }
  // A row without an embeddings endpoint is refused without a call.
  ASSERT_TRUE(fake_->reset());
  SetUp();
  const http_response refused =
      ask(*daemon, http_post("/v1/embeddings",
                             R"({"model":"anthropic/claude","input":"hi"})"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(json_value(refused.body).text("error.message").find("openai/"),
            std::string::npos);
  EXPECT_TRUE(fake_->requests().empty());
  expect_rows_served(*daemon);
}

}  // namespace
