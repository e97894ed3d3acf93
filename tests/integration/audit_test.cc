// Audit records of the real daemon started with -g: one line per chat or
// backend request on standard error, none for model lists and relay commands.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/daemon_process.h"

namespace {

constexpr int TIMEOUT_MS = 10000;
// Nothing listens on port 1 of the loopback: every transfer there fails at
// the transport level.
constexpr const char *CLOSED_PORT = "127.0.0.1:1";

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

// The "error" text of a transport-error reply, or "" when reply is not one.
std::string error_text(const std::string &reply)
{
  json_object *parsed = json_tokener_parse(reply.c_str());
  const std::string text = parsed != nullptr ? member(parsed, "error") : "";
  json_object_put(parsed);
  return text;
}

TEST(AuditIntegrationTest, TransportErrorRecordsStatusZeroAndTheErrorText)
{
  daemon_config config;
  config.args = {"-g"};
  config.env = {{"VELTOD_OPENAI_HOST", CLOSED_PORT},
                {"VELTOD_VELTO_HOST", CLOSED_PORT}};
  daemon_process daemon(config);
  ASSERT_TRUE(daemon.start()) << daemon.stderr_text();

  std::string reply;
  ASSERT_EQ(daemon.request(R"({"provider":"openai","token":"sk-1",)"
                           R"("model":"gpt-x","messages":[)"
                           R"({"role":"user","content":"hi"},)"
                           R"({"role":"user","content":"there"}]})",
                           &reply, TIMEOUT_MS),
            read_result::ok);
  const std::string error = error_text(reply);
  ASSERT_EQ(error.rfind("Provider error: ", 0), 0U) << reply;

  // Neither a relay command nor a model list is audited, even when its
  // transfer fails.
  for (const char *unaudited :
       {R"({"provider":"velto","command":"status","token":"t"})",
        R"({"provider":"openai","list_models":true,"token":"t"})",
        R"({"list_models":true})"}) {
    SCOPED_TRACE(unaudited);
    std::string other;
    EXPECT_EQ(daemon.request(unaudited, &other, TIMEOUT_MS), read_result::ok);
  }

  records found;
  collect_records(daemon.stderr_text(), &found);
  ASSERT_EQ(found.size(), 1U) << daemon.stderr_text();
  EXPECT_EQ(member_names(found[0]),
            "timestamp,request_id,user,provider,model,prompt,response,"
            "status_code,latency_ms");
  EXPECT_EQ(member(found[0], "user"), own_login_name());
  EXPECT_EQ(member(found[0], "provider"), "openai");
  EXPECT_EQ(member(found[0], "model"), "gpt-x");
  EXPECT_EQ(member(found[0], "prompt"), "hi\nthere");
  EXPECT_EQ(member(found[0], "response"), error);
  EXPECT_EQ(member(found[0], "status_code"), "0");
  EXPECT_EQ(member(found[0], "request_id").size(), 36U);
  EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
