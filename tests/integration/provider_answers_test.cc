// Answers as providers really send them, end to end: what a translated body
// carries (system prompts, never the daemon's own keys, the configured
// default model), and the replies made from tool calls, thinking, error
// answers and paged model lists. Each case gives the canned upstream answer,
// the request the provider must have seen, and the reply the client gets.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <memory>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/fake_provider_suite.h"
#include "support/json_rows.h"
#include "support/replies.h"
#include "support/strict_json.h"

namespace {

class ProviderAnswersTest : public fake_provider_suite {
 protected:
  // A daemon whose every provider is the fake, with env added. Null (with a
  // failure) when it does not start.
  static std::unique_ptr<daemon_process> start_daemon(
      const header_list &env = {})
  {
    daemon_config config;
    config.env = env;
    return fake_provider_suite::start_daemon(std::move(config));
  }

  // Scripts one answer, sends request, and returns the reply with every
  // request the provider saw.
  static std::string exchange(const daemon_process &daemon, const char *method,
                              const std::string &path, int status,
                              const std::string &answer,
                              const std::string &request,
                              std::vector<fake_request> *seen = nullptr)
  {
    EXPECT_TRUE(fake_->reset());
    fake_answer scripted;
    scripted.status = status;
    scripted.body = answer;
    EXPECT_TRUE(fake_->script(method, path, scripted));
    const request_outcome got = send_request(daemon, request);
    EXPECT_EQ(got.result, read_result::ok);
    if (seen != nullptr) *seen = fake_->requests();
    return got.reply;
  }
};

struct body_case {
  const char *name;
  std::string request;
  const char *path;
  std::string body;  // the upstream request body expected
};

// What the provider receives, with VELTOD_OPENAI_MODEL and
// VELTOD_ANTHROPIC_MODEL set.
TEST_F(ProviderAnswersTest, TranslatedBodiesAsProvidersExpectThem)
{
  const body_case cases[] = {
      {"AnthropicSystemMember",
       R"({"provider":"anthropic","token":"k","messages":[{"role":"system","content":"Answer in French."},{"role":"user","content":"hi"},{"role":"system","content":"Be brief."}]})",
       "/v1/messages",
       R"({"model":"claude-configured","max_tokens":4096,"messages":[{"role":"user","content":"hi"}],"system":"Answer in French.\n\nBe brief."})"},
      {"OwnKeysStayHome",
       R"({"provider":"openai","token":"k","list_models":false,"messages":[],"stream":false})",
       "/v1/chat/completions",
       R"({"messages":[],"model":"gpt-configured","stream":false})"},
      // A model named in the request still wins over the setting.
      {"RequestModelWins",
       R"({"provider":"anthropic","model":"claude-asked","list_models":0})",
       "/v1/messages",
       R"({"model":"claude-asked","max_tokens":4096,"messages":[]})"},
  };
  auto daemon = start_daemon({{"VELTOD_OPENAI_MODEL", "gpt-configured"},
                              {"VELTOD_ANTHROPIC_MODEL", "claude-configured"}});
  ASSERT_NE(daemon, nullptr);
  for (const body_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<fake_request> seen;
    exchange(*daemon, "POST", c.path, 200, R"({"content":[]})", c.request,
             &seen);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, c.body);
  }
  EXPECT_EQ(daemon->stop(), 0);
}

// Every number a client wrote reaches the provider with exactly its digits,
// in translated bodies and in relayed commands alike, whatever its size.
TEST_F(ProviderAnswersTest, NumbersReachTheProviderAsWritten)
{
  const std::string numbers =
      R"("n":[123456789012345678901234567890,-123456789012345678901234567890,)"
      R"(18446744073709551616,0.1234567890123456789012345,1E+2,1.5e400,-0])";
  const body_case cases[] = {
      {"OpenAiChat",
       R"({"provider":"openai","token":"k","model":"m","messages":[],)" +
           numbers + "}",
       "/v1/chat/completions",
       R"({"messages":[],"model":"m",)" + numbers + "}"},
      {"AnthropicChat",
       R"({"provider":"anthropic","token":"k","model":"m","messages":[],)"
       R"("max_tokens":123456789012345678901234567890,)"
       R"("temperature":0.1234567890123456789012345,"top_p":1E+2,"top_k":-0})",
       "/v1/messages",
       R"({"model":"m","max_tokens":123456789012345678901234567890,)"
       R"("messages":[],"temperature":0.1234567890123456789012345,)"
       R"("top_p":1E+2,"top_k":-0})"},
      {"RelayedCommand",
       R"({"provider":"openai","token":"k","command":"c",)" + numbers + "}",
       "/v1/chat/completions",
       R"({"provider":"openai","token":"k","command":"c",)" + numbers + "}"},
  };
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  for (const body_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<fake_request> seen;
    const std::string reply = exchange(*daemon, "POST", c.path, 200,
                                       R"({"content":[]})", c.request, &seen);
    ASSERT_EQ(seen.size(), 1u) << reply;
    EXPECT_EQ(seen[0].body, c.body);
  }
  EXPECT_EQ(daemon->stop(), 0);
}

// text with every byte that starts no UTF-8 character replaced by U+FFFD.
std::string with_replacements(const std::string &text)
{
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t len = 1;
    while (len <= 4 && at + len <= text.size() &&
           !is_valid_utf8(text.data() + at, len))
      len++;
    if (len > 4 || at + len > text.size()) {
      out += "\xef\xbf\xbd";
      at++;
    } else {
      out.append(text, at, len);
      at += len;
    }
  }
  return out;
}

// An answer that is not strictly JSON is no JSON answer at all: its body is
// the reply's text, as for any answer that is not JSON, and each byte of it
// that starts no UTF-8 character stands as U+FFFD, so the reply stays valid.
TEST_F(ProviderAnswersTest, AlmostJsonAnswersAreNotJson)
{
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  const std::string answer =
      R"({"choices":[{"message":{"role":"assistant","content":"hi"}}]})";
  for (const almost_json_row &row : almost_json_rows()) {
    SCOPED_TRACE(row.name);
    const std::string body = with_row(answer, row);
    const std::string reply = exchange(
        *daemon, "POST", "/v1/chat/completions", 200, body,
        R"({"provider":"openai","token":"k","messages":[{"role":"user","content":"q"}]})");
    EXPECT_TRUE(is_strict_json(reply.data(), reply.size())) << reply;
    json_object *parsed = json_tokener_parse(reply.c_str());
    json_object *content = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(parsed, "content", &content))
        << reply;
    EXPECT_EQ(json_object_get_string(content), with_replacements(body));
    json_object_put(parsed);
  }
  EXPECT_EQ(daemon->stop(), 0);
  // The -d lines that show the answers are valid UTF-8 too.
  const std::string err = daemon->stderr_text();
  EXPECT_TRUE(is_valid_utf8(err.data(), err.size()));
  EXPECT_NE(err.find("\"x\":\"a\xef\xbf\xbd\"}"), std::string::npos);
}

struct reply_case {
  const char *name;
  const char *provider;
  int status;
  std::string answer;
  std::string reply;
};

TEST_F(ProviderAnswersTest, ChatRepliesAsProvidersAnswer)
{
  const reply_case cases[] = {
      {"ToolCall", "openai", 200,
       R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"lookup","arguments":"{\"q\":\"x\"}"}}]},"finish_reason":"tool_calls"}]})",
       R"({"content":"","tool_calls":[{"id":"call_1","type":"function","function":{"name":"lookup","arguments":"{\"q\":\"x\"}"}}],"finish_reason":"tool_calls"})"},
      {"EmptyToolCallsLeftOut", "openai", 200,
       R"({"choices":[{"message":{"content":null,"tool_calls":[]}}]})",
       R"({"content":""})"},
      {"ContentParts", "openai", 200,
       R"({"choices":[{"message":{"content":[{"type":"text","text":"a"}]}}]})",
       R"({"content":"a"})"},
      {"AnthropicThinkingTextAndToolUse", "anthropic", 200,
       R"({"type":"message","content":[{"type":"thinking","thinking":"hmm","signature":"s"},{"type":"text","text":"Hi "},{"type":"text","text":"there."},{"type":"tool_use","id":"toolu_1","name":"f","input":{"a":1}}],"stop_reason":"tool_use"})",
       R"({"content":"Hi there.","tool_calls":[{"id":"toolu_1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}],"finish_reason":"tool_calls"})"},
      {"AnthropicToolUseFirst", "anthropic", 200,
       R"({"content":[{"type":"tool_use","id":"t1"},{"type":"text","text":"later"}]})",
       R"({"content":"later","tool_calls":[{"id":"t1","type":"function","function":{}}]})"},
      // A type that holds a NUL is not "text", whole as in a stream.
      {"AnthropicTypeHoldingNul", "anthropic", 200,
       R"({"content":[{"type":"text\u0000x","text":"hidden "},{"type":"text","text":"shown"}]})",
       R"({"content":"shown"})"},
      {"HtmlPage", "openai", 502, "<html><body>Bad Gateway</body></html>",
       R"({"content":"Provider Error: HTTP 502: Bad Gateway","status":502})"},
      {"MistralUnauthorized", "mistral", 401, R"({"message":"Unauthorized"})",
       R"({"content":"Provider Error: HTTP 401: Unauthorized","status":401})"},
      {"EmptyBodyServerError", "groq", 503, "",
       R"({"content":"Provider Error: HTTP 503","status":503})"},
  };
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  for (const reply_case &c : cases) {
    SCOPED_TRACE(c.name);
    const bool anthropic = std::string(c.provider) == "anthropic";
    const std::string path = anthropic ? "/v1/messages"
                             : std::string(c.provider) == "groq"
                                 ? "/openai/v1/chat/completions"
                                 : "/v1/chat/completions";
    EXPECT_EQ(exchange(*daemon, "POST", path, c.status, c.answer,
                       R"({"provider":")" + std::string(c.provider) +
                           R"(","messages":[{"role":"user","content":"q"}]})"),
              c.reply);
  }
  EXPECT_EQ(daemon->stop(), 0);
}

TEST_F(ProviderAnswersTest, FailedModelListsAnswerTheErrorObject)
{
  const reply_case cases[] = {
      {"Unauthorized", "openai", 401, R"({"error":{"message":"bad key"}})",
       R"({ "error": "Provider error: HTTP 401: bad key", "status": 401 })"},
      {"NotJson", "openai", 404, "<html>Not Found</html>",
       R"({ "error": "Provider error: HTTP 404: Not Found", "status": 404 })"},
      {"EmptyBody", "mlx", 200, "",
       R"({ "error": "Provider error: HTTP 200" })"},
      {"TogetherArray", "together", 200,
       R"([{"id":"org/model-a","object":"model","type":"chat"}])",
       R"({"models":["org\/model-a"]})"},
  };
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  for (const reply_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange(*daemon, "GET", "/v1/models", c.status, c.answer,
                       R"({"list_models":true,"provider":")" +
                           std::string(c.provider) + R"("})"),
              c.reply);
  }
  EXPECT_EQ(daemon->stop(), 0);
}

// Anthropic's list comes in pages; the client gets them as one list. The
// version line goes along even without a credential.
TEST_F(ProviderAnswersTest, AnthropicModelListFollowsPages)
{
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE(fake_->reset());
  fake_answer first;
  first.body =
      R"({"data":[{"type":"model","id":"claude-a"}],"has_more":true,"first_id":"claude-a","last_id":"claude-a"})";
  fake_answer second;
  second.body =
      R"({"data":[{"type":"model","id":"claude-b"}],"has_more":false,"first_id":"claude-b","last_id":"claude-b"})";
  ASSERT_TRUE(fake_->script("GET", "/v1/models?limit=1000", first));
  ASSERT_TRUE(
      fake_->script("GET", "/v1/models?limit=1000&after_id=claude-a", second));

  const request_outcome got =
      send_request(*daemon, R"({"provider":"anthropic","list_models":true})");
  EXPECT_EQ(got.result, read_result::ok);
  EXPECT_EQ(got.reply, R"({"models":["claude-a","claude-b"]})");
  const std::vector<fake_request> seen = fake_->requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const fake_request &request : seen) {
    const std::string *version = request.header("anthropic-version");
    ASSERT_NE(version, nullptr) << request.path;
    EXPECT_EQ(*version, "2023-06-01");
    EXPECT_EQ(request.header("x-api-key"), nullptr);
  }
  EXPECT_EQ(daemon->stop(), 0);
}

}  // namespace
