// The messages door (POST /v1/messages) end to end, to rows of the
// chat-completions form: a raw HTTP client on the daemon's socket, the real
// daemon with keys of its own, and the fake provider; the exact body the
// row was sent, and what the client reads, whole and streamed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/fake_provider.h"
#include "support/fake_provider_suite.h"
#include "support/http_client.h"
#include "support/json_path.h"
#include "support/replies.h"
#include "support/strict_json.h"
#include "support/temp_dir.h"

namespace {

constexpr const char *MESSAGES = "/v1/messages";
constexpr const char *OPENAI_PATH = "/v1/chat/completions";
constexpr const char *GROQ_PATH = "/openai/v1/chat/completions";
constexpr const char *HEADERS = "anthropic-version: 2023-06-01\r\n";

constexpr const char *TEXT_ANSWER =
    R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"Hello there"},"finish_reason":"stop"}],"usage":{"prompt_tokens":7,"completion_tokens":3}})";

class MessagesDoorTest : public fake_provider_suite {
 protected:
  void SetUp() override
  {
    fake_provider_suite::SetUp();
    keys_path_ = folder_.path() + "/keys";
    ASSERT_TRUE(write_file_text(
        keys_path_, "openai=sk-daemon-openai-0001\ngroq=gsk-daemon-0001\n"));
    ASSERT_EQ(chmod(keys_path_.c_str(), 0600), 0);
    fake_answer text;
    text.body = TEXT_ANSWER;
    ASSERT_TRUE(fake_->script("POST", OPENAI_PATH, text));
    ASSERT_TRUE(fake_->script("POST", GROQ_PATH, text));
  }

  std::unique_ptr<daemon_process> start()
  {
    daemon_config config;
    config.args = {"-d"};
    config.env.emplace_back("VELTOD_KEYS_FILE", keys_path_);
    config.env.emplace_back("VELTOD_RETRIES", "0");
    return start_daemon(std::move(config));
  }

  static http_response ask(const daemon_process &daemon,
                           const std::string &request)
  {
    http_connection conn;
    EXPECT_TRUE(conn.open_unix(daemon.socket_path()));
    EXPECT_TRUE(conn.send(request));
    http_response response;
    EXPECT_TRUE(conn.read_response(&response, TEST_TIMEOUT_MS)) << request;
    return response;
  }

  static std::string message_body(const std::string &model,
                                  const std::string &more = "")
  {
    return R"({"model":")" + model +
           R"(","max_tokens":64,"messages":[{"role":"user","content":"Hi"}])" +
           more + "}";
  }

  // A normal message to the openai row and to groq is answered: the check
  // every fault test ends with.
  void expect_rows_served(const daemon_process &daemon)
  {
    ASSERT_TRUE(fake_->reset());
    SetUp();
    for (const char *model : {"openai/gpt-4o", "groq/llama-3.1-8b-instant"}) {
      SCOPED_TRACE(model);
      const http_response response =
          ask(daemon, http_post(MESSAGES, message_body(model), HEADERS));
      ASSERT_EQ(response.status, 200) << response.body;
      const json_value answer(response.body);
      EXPECT_EQ(answer.text("type"), "message");
      EXPECT_EQ(answer.text("content.0.text"), "Hello there");
    }
  }

  temp_dir folder_;
  std::string keys_path_;
};

// The names of an event-stream body's events, in order.
std::vector<std::string> event_names(const std::string &body)
{
  std::vector<std::string> names;
  size_t at = 0;
  while ((at = body.find("event: ", at)) != std::string::npos) {
    const size_t end = body.find('\n', at);
    names.push_back(body.substr(at + 7, end - at - 7));
    at = end;
  }
  return names;
}

TEST_F(MessagesDoorTest, ToolTurnToAnOpenAiRowIsTranslatedBothWays)
{
  auto daemon = start();
  ASSERT_NE(daemon, nullptr);
  fake_answer calls;
  calls.body =
      R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"Checking.","tool_calls":[{"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\",\"days\":2.0}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":100,"completion_tokens":9,"prompt_tokens_details":{"cached_tokens":40}}})";
  ASSERT_TRUE(fake_->script("POST", OPENAI_PATH, calls));
  const std::string body =
      R"({"model":"openai/gpt-4o","max_tokens":64,"temperature":0.50,)"
      R"("system":[{"type":"text","text":"Be brief.","cache_control":{"type":"ephemeral"}}],)"
      R"("messages":[{"role":"user","content":[{"type":"text","text":"Weather?"}]}],)"
      R"("tools":[{"name":"get_weather","input_schema":{"type":"object"}}],)"
      R"("tool_choice":{"type":"auto"},"thinking":{"type":"enabled","budget_tokens":1024}})";
  // A dummy key, as tools that insist on one send: the daemon's wins.
  const http_response response = ask(
      *daemon,
      http_post(MESSAGES, body, std::string(HEADERS) + "x-api-key: dummy\r\n"));
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_TRUE(is_strict_json(response.body.data(), response.body.size()));
  ASSERT_NE(response.header("request-id"), nullptr);
  EXPECT_EQ(response.header("request-id")->rfind("req_", 0), 0u);
  const json_value answer(response.body);
  EXPECT_EQ(answer.text("id").rfind("msg_", 0), 0u);
  EXPECT_EQ(answer.text("type"), "message");
  EXPECT_EQ(answer.text("role"), "assistant");
  EXPECT_EQ(answer.text("model"), "openai/gpt-4o");
  EXPECT_EQ(
      answer.text("content"),
      R"([{"type":"text","text":"Checking."},{"type":"tool_use","id":"call_1","name":"get_weather","input":{"city":"Oslo","days":2.0}}])");
  EXPECT_EQ(answer.text("stop_reason"), "tool_use");
  // The row counts cached input within its input; the form apart.
  EXPECT_EQ(
      answer.text("usage"),
      R"({"input_tokens":60,"output_tokens":9,"cache_read_input_tokens":40})");

  const std::vector<fake_request> seen = fake_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, OPENAI_PATH);
  ASSERT_NE(seen[0].header("authorization"), nullptr);
  EXPECT_EQ(*seen[0].header("authorization"), "Bearer sk-daemon-openai-0001");
  EXPECT_EQ(
      seen[0].body,
      R"({"messages":[{"role":"system","content":"Be brief."},)"
      R"({"role":"user","content":[{"type":"text","text":"Weather?"}]}],)"
      R"("model":"gpt-4o","max_tokens":64,"temperature":0.50,)"
      R"("tools":[{"type":"function","function":{"name":"get_weather","parameters":{"type":"object"}}}],)"
      R"("tool_choice":"auto"})");
}

// A member that has no equivalent is refused in the messages form before
// any provider call, and the door serves on.
TEST_F(MessagesDoorTest, RefusedMemberIsAnInvalidRequestWithNoProviderCall)
{
  auto daemon = start();
  ASSERT_NE(daemon, nullptr);
  const struct {
    const char *body;
    const char *words;
  } cases[] = {
      {R"({"model":"openai/gpt-4o","max_tokens":8,"messages":[],"mcp_servers":[{"url":"https://x.test"}]})",
       "mcp_servers has no equivalent"},
      {R"({"model":"openai/gpt-4o","messages":[{"role":"user","content":[{"type":"document","source":{"type":"url","url":"https://x.test/a.pdf"}}]}]})",
       "messages[0].content[0].source"},
      {"{\"model\":", "not JSON"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body);
    const http_response response =
        ask(*daemon, http_post(MESSAGES, c.body, HEADERS));
    EXPECT_EQ(response.status, 400);
    const json_value error(response.body);
    EXPECT_EQ(error.text("type"), "error") << response.body;
    EXPECT_EQ(error.text("error.type"), "invalid_request_error");
    EXPECT_NE(error.text("error.message").find(c.words), std::string::npos)
        << response.body;
  }
  EXPECT_TRUE(fake_->requests().empty());
  expect_rows_served(*daemon);
}

TEST_F(MessagesDoorTest, StreamIsTheMessagesEventsWithToolInputAtTheEnd)
{
  auto daemon = start();
  ASSERT_NE(daemon, nullptr);
  fake_answer stream;
  for (
      const char *piece :
      {R"({"choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"}}]})",
       R"({"choices":[{"index":0,"delta":{"content":"lo"}}]})",
       R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"f","arguments":"{\"a\":"}}]}}]})",
       R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]},"finish_reason":"tool_calls"}]})",
       R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2}})",
       "[DONE]"})
    stream.chunks.push_back({event(piece)});
  ASSERT_TRUE(fake_->script("POST", OPENAI_PATH, stream));
  http_connection conn;
  ASSERT_TRUE(conn.open_unix(daemon->socket_path()));
  ASSERT_TRUE(conn.send(http_post(
      MESSAGES, message_body("openai/gpt-4o", R"(,"stream":true)"), HEADERS)));
  http_response response;
  ASSERT_TRUE(conn.read_response(&response));
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(*response.header("content-type"), "text/event-stream");
  const std::vector<std::string> names = event_names(response.body);
  const std::vector<std::string> expected = {
      "message_start",       "content_block_start", "content_block_delta",
      "content_block_delta", "content_block_stop",  "content_block_start",
      "content_block_delta", "content_block_stop",  "message_delta",
      "message_stop"};
  EXPECT_EQ(names, expected) << response.body;
  const std::vector<std::string> data = event_data(response.body);
  ASSERT_EQ(data.size(), expected.size());
  EXPECT_EQ(json_value(data[0]).text("message.model"), "openai/gpt-4o");
  EXPECT_EQ(json_value(data[2]).text("delta.text"), "Hel");
  EXPECT_EQ(json_value(data[3]).text("delta.text"), "lo");
  EXPECT_EQ(json_value(data[5]).text("content_block.id"), "call_1");
  EXPECT_EQ(json_value(data[6]).text("delta.partial_json"), R"({"a":1})");
  EXPECT_EQ(json_value(data[8]).text("delta.stop_reason"), "tool_use");
  EXPECT_EQ(json_value(data[8]).text("usage"),
            R"({"input_tokens":3,"output_tokens":2})");
  // The connection carries the next request.
  ASSERT_TRUE(fake_->reset());
  SetUp();
  ASSERT_TRUE(
      conn.send(http_post(MESSAGES, message_body("openai/gpt-4o"), HEADERS)));
  ASSERT_TRUE(conn.read_response(&response));
  EXPECT_EQ(json_value(response.body).text("content.0.text"), "Hello there");
}

TEST_F(MessagesDoorTest, StreamCutShortEndsWithAnErrorEventNotMessageStop)
{
  auto daemon = start();
  ASSERT_NE(daemon, nullptr);
  fake_answer cut;
  cut.chunks.push_back(
      {event(R"({"choices":[{"index":0,"delta":{"content":"Hal"}}]})")});
  ASSERT_TRUE(fake_->script("POST", OPENAI_PATH, cut));
  const http_response response =
      ask(*daemon, http_post(MESSAGES,
                             message_body("openai/gpt-4o", R"(,"stream":true)"),
                             HEADERS));
  ASSERT_EQ(response.status, 200);
  const std::vector<std::string> names = event_names(response.body);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "error") << response.body;
  EXPECT_EQ(std::count(names.begin(), names.end(), "message_stop"), 0);
  const json_value error(event_data(response.body).back());
  EXPECT_EQ(error.text("error.type"), "api_error");
  EXPECT_NE(error.text("error.message").find("ended before"),
            std::string::npos);
  expect_rows_served(*daemon);
}

TEST_F(MessagesDoorTest, ProviderErrorKeepsItsStatusAndWaitInTheMessagesForm)
{
  auto daemon = start();
  ASSERT_NE(daemon, nullptr);
  fake_answer limited;
  limited.status = 429;
  limited.headers = {{"retry-after", "7"}};
  limited.body =
      R"({"error":{"message":"Rate limit reached","type":"requests","code":"rate_limit_exceeded"}})";
  ASSERT_TRUE(fake_->script("POST", OPENAI_PATH, limited));
  for (const char *more : {"", R"(,"stream":true)"}) {
    SCOPED_TRACE(more);
    const http_response response =
        ask(*daemon,
            http_post(MESSAGES, message_body("openai/gpt-4o", more), HEADERS));
    EXPECT_EQ(response.status, 429);
    ASSERT_NE(response.header("retry-after"), nullptr);
    EXPECT_EQ(*response.header("retry-after"), "7");
    const json_value error(response.body);
    EXPECT_EQ(error.text("type"), "error") << response.body;
    EXPECT_EQ(error.text("error.type"), "rate_limit_error");
    EXPECT_EQ(error.text("error.message"), "Rate limit reached");
  }
  expect_rows_served(*daemon);
}

TEST_F(MessagesDoorTest, ModelListShapeFollowsTheClientsHeaders)
{
  auto daemon = start();
  ASSERT_NE(daemon, nullptr);
  fake_answer models;
  models.body = R"({"data":[{"id":"gpt-4o"}]})";
  ASSERT_TRUE(fake_->script("GET", "/v1/models", models));
  ASSERT_TRUE(fake_->script("GET", "/openai/v1/models", models));
  for (const char *headers : {HEADERS, "x-api-key: dummy\r\n"}) {
    SCOPED_TRACE(headers);
    const http_response list = ask(*daemon, http_get("/v1/models", headers));
    ASSERT_EQ(list.status, 200) << list.body;
    const json_value answer(list.body);
    EXPECT_EQ(answer.text("data.0.type"), "model") << list.body;
    EXPECT_EQ(answer.text("data.0.id"), "groq/gpt-4o");
    EXPECT_EQ(answer.text("data.0.display_name"), "groq/gpt-4o");
    EXPECT_EQ(answer.text("first_id"), "groq/gpt-4o");
    const size_t count = json_object_array_length(answer.at("data"));
    EXPECT_EQ(answer.text("last_id"),
              answer.text("data." + std::to_string(count - 1) + ".id"));
    EXPECT_EQ(answer.text("has_more"), "false");
  }
  const http_response one =
      ask(*daemon, http_get("/v1/models/openai%2Fgpt-4o", HEADERS));
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(json_value(one.body).text("type"), "model");
  EXPECT_EQ(json_value(one.body).text("id"), "openai/gpt-4o");
  const http_response missing =
      ask(*daemon, http_get("/v1/models/openai%2Fnone", HEADERS));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json_value(missing.body).text("error.type"), "not_found_error");
  // Without either header, OpenAI's list.
  const http_response openai = ask(*daemon, http_get("/v1/models"));
  EXPECT_EQ(json_value(openai.body).text("object"), "list");
  EXPECT_EQ(json_value(openai.body).text("data.0.id"), "groq/gpt-4o");
}

// To the anthropic row the body goes as it came (its numbers' digits,
// members the door does not know and cache_control kept, the row's name
// out of its model), with the client's version and beta fields and the
// daemon's key; the answer comes back as the provider wrote it.
TEST_F(MessagesDoorTest, AnthropicRowTakesTheBodyAsItCame)
{
  ASSERT_TRUE(write_file_text(keys_path_,
                              "anthropic=sk-daemon-ant-0001\n"
                              "openai=sk-daemon-openai-0001\n"
                              "groq=gsk-daemon-0001\n"));
  auto daemon = start();
  ASSERT_NE(daemon, nullptr);
  const std::string answer_text =
      R"({"id":"msg_up","type":"message","role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"},{"type":"text","text":"Hi"}],"stop_reason":"end_turn","usage":{"input_tokens":5,"output_tokens":1,"cache_read_input_tokens":3}})";
  fake_answer answer;
  answer.headers = {{"request-id", "req_upstream_1"},
                    {"content-type", "application/json"}};
  answer.body = answer_text;
  ASSERT_TRUE(fake_->script("POST", MESSAGES, answer));
  const std::string body =
      R"({"model":"anthropic/claude-x","max_tokens":1.0e3,"future_member":{"a":[1]},)"
      R"("system":[{"type":"text","text":"s","cache_control":{"type":"ephemeral","ttl":"1h"}}],)"
      R"("messages":[{"role":"user","content":"Hi"}]})";
  const http_response response =
      ask(*daemon,
          http_post(MESSAGES, body,
                    std::string(HEADERS) + "anthropic-beta: some-beta-2099\r\n"
                                           "x-api-key: dummy\r\n"));
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(response.body, answer_text);
  ASSERT_NE(response.header("request-id"), nullptr);
  EXPECT_EQ(*response.header("request-id"), "req_upstream_1");
  const std::vector<fake_request> seen = fake_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(
      seen[0].body,
      R"({"model":"claude-x","max_tokens":1.0e3,"future_member":{"a":[1]},)"
      R"("system":[{"type":"text","text":"s","cache_control":{"type":"ephemeral","ttl":"1h"}}],)"
      R"("messages":[{"role":"user","content":"Hi"}]})");
  ASSERT_NE(seen[0].header("x-api-key"), nullptr);
  EXPECT_EQ(*seen[0].header("x-api-key"), "sk-daemon-ant-0001");
  ASSERT_NE(seen[0].header("anthropic-version"), nullptr);
  EXPECT_EQ(*seen[0].header("anthropic-version"), "2023-06-01");
  ASSERT_NE(seen[0].header("anthropic-beta"), nullptr);
  EXPECT_EQ(*seen[0].header("anthropic-beta"), "some-beta-2099");
  // A bare model of the messages form goes there too, byte for byte.
  const std::string bare =
      R"({"model":"claude-y","max_tokens":8,"messages":[]})";
  ASSERT_EQ(ask(*daemon, http_post(MESSAGES, bare, HEADERS)).status, 200);
  ASSERT_EQ(fake_->requests().size(), 2u);
  EXPECT_EQ(fake_->requests()[1].body, bare);
}

// A relayed stream that breaks off ends with the form's error event, not
// a body cut without a word.
TEST_F(MessagesDoorTest, AnthropicRowStreamCutShortEndsWithAnErrorEvent)
{
  ASSERT_TRUE(write_file_text(keys_path_,
                              "anthropic=sk-daemon-ant-0001\n"
                              "openai=sk-daemon-openai-0001\n"
                              "groq=gsk-daemon-0001\n"));
  auto daemon = start();
  ASSERT_NE(daemon, nullptr);
  fake_answer cut;
  cut.chunks.push_back({anthropic_event(
      "message_start",
      R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant","content":[],"usage":{"input_tokens":1,"output_tokens":0}}})")});
  cut.chunks.push_back({anthropic_event(
      "content_block_start",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})")});
  ASSERT_TRUE(fake_->script("POST", MESSAGES, cut));
  const http_response response =
      ask(*daemon,
          http_post(MESSAGES,
                    message_body("anthropic/claude-x", R"(,"stream":true)"),
                    HEADERS));
  ASSERT_EQ(response.status, 200);
  const std::vector<std::string> names = event_names(response.body);
  const std::vector<std::string> expected = {"message_start",
                                             "content_block_start", "error"};
  EXPECT_EQ(names, expected) << response.body;
  EXPECT_EQ(json_value(event_data(response.body).back()).text("error.type"),
            "api_error");
  expect_rows_served(*daemon);
}

TEST_F(MessagesDoorTest, CountTokensOnlyFromTheAnthropicRow)
{
  ASSERT_TRUE(write_file_text(keys_path_,
                              "anthropic=sk-daemon-ant-0001\n"
                              "openai=sk-daemon-openai-0001\n"
                              "groq=gsk-daemon-0001\n"));
  auto daemon = start();
  ASSERT_NE(daemon, nullptr);
  fake_answer count;
  count.body = R"({"input_tokens":12})";
  ASSERT_TRUE(fake_->script("POST", "/v1/messages/count_tokens", count));
  const http_response counted =
      ask(*daemon, http_post("/v1/messages/count_tokens",
                             R"({"model":"anthropic/claude-x","messages":[]})",
                             HEADERS));
  ASSERT_EQ(counted.status, 200) << counted.body;
  EXPECT_EQ(counted.body, R"({"input_tokens":12})");
  ASSERT_EQ(fake_->requests().size(), 1u);
  EXPECT_EQ(fake_->requests()[0].body, R"({"model":"claude-x","messages":[]})");
  const http_response refused =
      ask(*daemon,
          http_post("/v1/messages/count_tokens",
                    R"({"model":"openai/gpt-4o","messages":[]})", HEADERS));
  EXPECT_EQ(refused.status, 404);
  const json_value error(refused.body);
  EXPECT_EQ(error.text("error.type"), "not_found_error");
  EXPECT_NE(error.text("error.message").find("openai counts no tokens"),
            std::string::npos);
  EXPECT_EQ(fake_->requests().size(), 1u);
}

}  // namespace
