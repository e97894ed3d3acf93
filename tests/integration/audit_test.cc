// Audit records of the real daemon started with -g: one line per chat or
// backend request on standard error, none for model lists and relay commands.
// The providers are the fake HTTPS/HTTP provider.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/closed_port.h"
#include "support/daemon_process.h"
#include "support/fake_provider_suite.h"
#include "support/replies.h"

namespace {

// The lines of standard error that are audit records, each parsed (owned).
struct records {
  std::vector<json_object *> items;
  records() = default;
  records(const records &) = delete;
  records &operator=(const records &) = delete;
  ~records()
  {
    for (json_object *item : items) json_object_put(item);
  }
  size_t size() const { return items.size(); }
  json_object *operator[](size_t i) const { return items[i]; }
};

bool is_record_line(const std::string &line)
{
  return line.rfind("{ \"timestamp\": ", 0) == 0;
}

std::vector<std::string> lines_of(const std::string &text)
{
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos;
       end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

void collect_records(const std::string &stderr_text, records *out)
{
  for (const std::string &line : lines_of(stderr_text)) {
    if (!is_record_line(line)) continue;
    json_object *record = json_tokener_parse(line.c_str());
    EXPECT_NE(record, nullptr) << "not one JSON line: " << line;
    if (record != nullptr) out->items.push_back(record);
  }
}

// The member's text, "<absent>" when missing; strings without their quotes,
// anything else in its plain JSON form.
std::string member(json_object *record, const char *key)
{
  json_object *value = nullptr;
  if (!json_object_object_get_ex(record, key, &value)) return "<absent>";
  if (json_object_is_type(value, json_type_string))
    return json_object_get_string(value);
  return json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
}

// The member names of record, in order.
std::string member_names(json_object *record)
{
  std::string names;
  json_object_object_foreach(record, key, value)
  {
    (void)value;
    if (!names.empty()) names += ",";
    names += key;
  }
  return names;
}

std::string own_login_name()
{
  const passwd *entry = getpwuid(geteuid());
  return entry != nullptr && entry->pw_name != nullptr ? entry->pw_name : "";
}

// The path this process runs, as the kernel names it.
std::string own_executable()
{
  char path[4096];
  const ssize_t len = readlink("/proc/self/exe", path, sizeof path);
  return len > 0 ? std::string(path, static_cast<size_t>(len)) : "?";
}

// member() of the JSON object text, "" when text is not JSON.
std::string member_of_text(const std::string &text, const char *key)
{
  json_object *parsed = json_tokener_parse(text.c_str());
  const std::string value = parsed != nullptr ? member(parsed, key) : "";
  json_object_put(parsed);
  return value;
}

// The "error" text of a transport-error reply.
std::string error_text(const std::string &reply)
{
  return member_of_text(reply, "error");
}

TEST(AuditIntegrationTest, TransportErrorRecordsStatusZeroAndTheErrorText)
{
  // Every transfer fails at the transport level.
  const closed_port closed;
  ASSERT_FALSE(closed.authority().empty());
  daemon_config config;
  config.args = {"-g"};
  // One attempt, so one record (retries have their own records).
  config.env = {{"VELTOD_OPENAI_HOST", closed.authority()},
                {"VELTOD_VELTO_HOST", closed.authority()},
                {"VELTOD_RETRIES", "0"}};
  daemon_process daemon(config);
  ASSERT_TRUE(daemon.start()) << daemon.stderr_text();

  std::string reply;
  ASSERT_EQ(daemon.request(R"({"provider":"openai","token":"sk-1",)"
                           R"("model":"gpt-x","messages":[)"
                           R"({"role":"user","content":"hi"},)"
                           R"({"role":"user","content":"there"}]})",
                           &reply, TEST_TIMEOUT_MS),
            read_result::ok);
  ASSERT_TRUE(is_transport_error(reply));
  const std::string error = error_text(reply);

  // Neither a relay command nor a model list is audited, even when its
  // transfer fails.
  for (const char *unaudited :
       {R"({"provider":"velto","command":"status","token":"t"})",
        R"({"provider":"openai","list_models":true,"token":"t"})",
        R"({"list_models":true})"}) {
    SCOPED_TRACE(unaudited);
    std::string other;
    EXPECT_EQ(daemon.request(unaudited, &other, TEST_TIMEOUT_MS),
              read_result::ok);
  }

  records found;
  collect_records(daemon.stderr_text(), &found);
  ASSERT_EQ(found.size(), 1U) << daemon.stderr_text();
  EXPECT_EQ(member_names(found[0]),
            "timestamp,request_id,user,pid,exe,provider,model,prompt,"
            "response,status_code,latency_ms,queue_ms");
  EXPECT_EQ(member(found[0], "user"), own_login_name());
  // Who asked: this test's own process, which made the request.
  EXPECT_EQ(member(found[0], "pid"), std::to_string(getpid()));
  EXPECT_EQ(member(found[0], "exe"), own_executable());
  EXPECT_EQ(member(found[0], "provider"), "openai");
  EXPECT_EQ(member(found[0], "model"), "gpt-x");
  EXPECT_EQ(member(found[0], "prompt"), "hi\nthere");
  EXPECT_EQ(member(found[0], "response"), error);
  EXPECT_EQ(member(found[0], "status_code"), "0");
  EXPECT_EQ(member(found[0], "request_id").size(), 36U);
  EXPECT_EQ(daemon.stop(), 0);
}

class AuditWithProviderTest : public fake_provider_suite {
 protected:
  static daemon_config config_with(std::vector<std::string> args)
  {
    daemon_config config;
    config.args = std::move(args);
    config.env = fake_->daemon_env();
    return config;
  }
};

struct audit_case {
  const char *name;
  const char *request;
  // The canned upstream answer.
  const char *method;
  const char *path;
  int status;
  const char *body;
  long drop_after;  // >= 0: the connection drops after that many body bytes
  // The client's reply; null: a transport-error reply, whose text is then
  // the record's "response".
  const char *reply;
  // The record, members as member() shows them; model null: no record.
  const char *model;
  const char *prompt;
  const char *response;
  const char *status_code;
  const char *usage;
};

const audit_case audit_cases[] = {
    {"OpenAiChat",
     R"({"provider":"openai","token":"sk-1","model":"gpt-x","messages":[)"
     R"({"role":"user","content":"a"},{"role":"assistant","content":"b/c"}]})",
     "POST", "/v1/chat/completions", 200,
     R"({"choices":[{"message":{"content":"Hello/there"}}],)"
     R"("usage":{"prompt_tokens":10,"completion_tokens":5}})",
     -1,
     R"({"content":"Hello\/there","usage":{"input_tokens":10,"output_tokens":5}})",
     "gpt-x", "a\nb/c", "Hello/there", "200",
     R"({"token_in":10,"token_out":5})"},
    // "model": "" stays "" in the record, though the body carries the
    // default model.
    {"AnthropicChatWithEmptyModel",
     R"({"provider":"anthropic","token":"k","model":"",)"
     R"("messages":[{"role":"user","content":"q"}]})",
     "POST", "/v1/messages", 200,
     R"({"content":[{"type":"text","text":"Hi"}],)"
     R"("usage":{"input_tokens":7,"output_tokens":3}})",
     -1, R"({"content":"Hi","usage":{"input_tokens":7,"output_tokens":3}})", "",
     "q", "Hi", "200", R"({"token_in":7,"token_out":3})"},
    {"ProviderErrorKeepsItsStatus",
     R"({"provider":"openai","token":"bad","model":"gpt-x",)"
     R"("messages":[{"role":"user","content":"q"}]})",
     "POST", "/v1/chat/completions", 401, R"({"error":{"message":"bad key"}})",
     -1,
     R"({"content":"Provider Error: { \"message\": \"bad key\" }","status":401})",
     "gpt-x", "q", R"(Provider Error: { "message": "bad key" })", "401",
     "<absent>"},
    // Ollama's OpenAI-compatible endpoint keeps its counts in "usage".
    {"OllamaUsageObject",
     R"({"provider":"ollama","token":"t","model":"llama3",)"
     R"("messages":[{"role":"user","content":"q"}]})",
     "POST", "/v1/chat/completions", 200,
     R"({"choices":[{"message":{"content":"ok"}}],)"
     R"("usage":{"prompt_tokens":8,"completion_tokens":2}})",
     -1, R"({"content":"ok","usage":{"input_tokens":8,"output_tokens":2}})",
     "llama3", "q", "ok", "200", R"({"token_in":8,"token_out":2})"},
    // Relayed byte for byte; without "messages" there is no prompt.
    {"BackendChatWithoutMessages",
     R"({"provider":"velto","token":"t","model":"m1"})", "POST", "/api/chat",
     200,
     R"({"message": "raw/ok", "usage":{"prompt_tokens":1,)"
     R"("completion_tokens":2}})",
     -1,
     R"({"message": "raw/ok", "usage":{"prompt_tokens":1,"completion_tokens":2}})",
     "m1", "<absent>",
     R"({"message": "raw/ok", "usage":{"prompt_tokens":1,"completion_tokens":2}})",
     "200", R"({"token_in":1,"token_out":2})"},
    // The body stops short: a transport error with the status that did
    // arrive, and no usage from the partial body.
    {"BodyCutShort",
     R"({"provider":"openai","token":"t","model":"gpt-x",)"
     R"("messages":[{"role":"user","content":"q"}]})",
     "POST", "/v1/chat/completions", 200,
     R"({"choices":[{"message":{"content":"ok"}}],)"
     R"("usage":{"prompt_tokens":8,"completion_tokens":2}})",
     20, nullptr, "gpt-x", "q", nullptr, "200", "<absent>"},
    {"RelayCommand", R"({"provider":"velto","command":"ping","token":"t"})",
     "POST", "/api/command", 200, R"({"pong":true})", -1, R"({"pong":true})",
     nullptr, nullptr, nullptr, nullptr, nullptr},
    {"ProviderModelList",
     R"({"provider":"openai","list_models":true,"token":"t"})", "GET",
     "/v1/models", 200, R"({"data":[{"id":"m-a"}]})", -1,
     R"({"models":["m-a"]})", nullptr, nullptr, nullptr, nullptr, nullptr},
};

TEST_F(AuditWithProviderTest, OneRecordPerChatWrittenBeforeTheReply)
{
  daemon_process daemon(config_with({"-g"}));
  ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
  size_t expected_records = 0;
  for (const audit_case &c : audit_cases) {
    SCOPED_TRACE(c.name);
    fake_answer answer;
    answer.status = c.status;
    answer.body = c.body;
    answer.drop_after = c.drop_after;
    ASSERT_TRUE(fake_->script(c.method, c.path, answer));
    std::string reply;
    ASSERT_EQ(daemon.request(c.request, &reply, TEST_TIMEOUT_MS),
              read_result::ok);
    if (c.reply != nullptr) {
      EXPECT_EQ(reply, c.reply);
    } else {
      EXPECT_TRUE(is_transport_error(reply));
    }
    const std::string response =
        c.response != nullptr ? c.response : error_text(reply);

    // Read at once, without waiting: the record is on standard error by the
    // time the reply has arrived.
    records found;
    collect_records(daemon.stderr_text(), &found);
    const bool audited = c.model != nullptr;
    if (audited) expected_records++;
    ASSERT_EQ(found.size(), expected_records) << daemon.stderr_text();
    if (!audited) continue;

    json_object *record = found[found.size() - 1];
    EXPECT_EQ(member(record, "user"), own_login_name());
    EXPECT_EQ(member(record, "provider"),
              member_of_text(c.request, "provider"));
    EXPECT_EQ(member(record, "model"), c.model);
    EXPECT_EQ(member(record, "prompt"), c.prompt);
    EXPECT_EQ(member(record, "response"), response);
    EXPECT_EQ(member(record, "status_code"), c.status_code);
    EXPECT_EQ(member(record, "usage"), c.usage);
    json_object *latency = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(record, "latency_ms", &latency));
    EXPECT_TRUE(json_object_is_type(latency, json_type_int));
    EXPECT_GE(json_object_get_int64(latency), 0);
  }
  EXPECT_EQ(daemon.stop(), 0);
}

// The kind of a standard-error line that the order below is about, or null.
const char *line_kind(const std::string &line)
{
  static const std::pair<const char *, const char *> prefixes[] = {
      {"[DEBUG INCOMING JSON", "incoming"},
      {"[DEBUG OUTGOING REQUEST", "outgoing"},
      {"[DEBUG PROVIDER RESPONSE", "response"},
      {"[ERR] Curl: ", "curl-error"},
      {"[DEBUG] Cleaning fd=", "cleaning"},
  };
  if (is_record_line(line)) return "record";
  for (const auto &[prefix, kind] : prefixes)
    if (line.rfind(prefix, 0) == 0) return kind;
  return nullptr;
}

TEST_F(AuditWithProviderTest, DebugLinesAndRecordsInterleaveInOrder)
{
  const closed_port closed;
  ASSERT_FALSE(closed.authority().empty());
  daemon_config config = config_with({"-d", "-g"});
  config.env.emplace_back("VELTOD_MISTRAL_HOST", closed.authority());
  config.env.emplace_back("VELTOD_RETRIES", "0");
  daemon_process daemon(config);
  ASSERT_TRUE(daemon.start()) << daemon.stderr_text();

  // A multi-line answer whose text holds a newline: the dump spreads over
  // several lines, the record stays on one.
  fake_answer answer;
  answer.body =
      "{\n  \"choices\": [{\"message\": {\"content\": \"one\\ntwo\"}}],\n"
      "  \"usage\": {\"prompt_tokens\": 3, \"completion_tokens\": 4}\n}\n";
  ASSERT_TRUE(fake_->script("POST", "/v1/chat/completions", answer));
  std::string reply;
  ASSERT_EQ(daemon.request(R"({"provider":"openai","token":"t",)"
                           R"("messages":[{"role":"user","content":"q"}]})",
                           &reply, TEST_TIMEOUT_MS),
            read_result::ok);
  EXPECT_EQ(
      reply,
      R"({"content":"one\ntwo","usage":{"input_tokens":3,"output_tokens":4}})");
  ASSERT_EQ(daemon.request(R"({"provider":"mistral","token":"t",)"
                           R"("messages":[{"role":"user","content":"q"}]})",
                           &reply, TEST_TIMEOUT_MS),
            read_result::ok);
  // Every connection has been cleaned by the time the daemon has exited.
  EXPECT_EQ(daemon.stop(), 0);

  const std::string err = daemon.stderr_text();
  std::vector<std::string> order;
  for (const std::string &line : lines_of(err)) {
    // Whatever mentions a record member is a whole record line.
    if (line.find("\"latency_ms\"") != std::string::npos) {
      EXPECT_TRUE(is_record_line(line)) << line;
      json_object *record = json_tokener_parse(line.c_str());
      EXPECT_TRUE(json_object_is_type(record, json_type_object)) << line;
      json_object_put(record);
    }
    if (const char *kind = line_kind(line)) order.emplace_back(kind);
  }
  const std::vector<std::string> expected = {
      "incoming", "outgoing", "response",   "record", "cleaning",
      "incoming", "outgoing", "curl-error", "record", "cleaning"};
  EXPECT_EQ(order, expected) << err;

  records found;
  collect_records(err, &found);
  ASSERT_EQ(found.size(), 2U) << err;
  EXPECT_EQ(member(found[0], "response"), "one\ntwo");
  EXPECT_EQ(member(found[0], "usage"), R"({"token_in":3,"token_out":4})");
  EXPECT_EQ(member(found[1], "provider"), "mistral");
  EXPECT_EQ(member(found[1], "status_code"), "0");
}

}  // namespace
