// Token usage from provider answers, and the audit line written with -g.
#include "reply/audit.h"

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "providers/providers.h"

namespace {

// The spaced text of a usage object, or "none".
std::string usage_text(json_object *usage)
{
  if (usage == nullptr) return "none";
  return json_object_to_json_string_ext(usage, JSON_C_TO_STRING_SPACED);
}

struct usage_case {
  const char *name;
  const char *provider;
  const char *body;
  const char *expected;
};

const usage_case usage_cases[] = {
    {"OpenAiCompatible", "openai",
     R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,)"
     R"("total_tokens":15}})",
     R"({ "token_in": 10, "token_out": 5 })"},
    // Anthropic's own names win; "prompt_tokens" there means nothing.
    {"Anthropic", "anthropic",
     R"({"usage":{"prompt_tokens":99,"input_tokens":7,"output_tokens":3}})",
     R"({ "token_in": 7, "token_out": 3 })"},
    {"AnthropicWithOpenAiNames", "anthropic",
     R"({"usage":{"prompt_tokens":10,"completion_tokens":5}})", "none"},
    // Provider names are compared case-sensitively.
    {"CapitalisedAnthropicIsOpenAiShaped", "Anthropic",
     R"({"usage":{"input_tokens":7,"output_tokens":3}})", "none"},
    {"OllamaTopLevel", "ollama", R"({"prompt_eval_count":12,"eval_count":4})",
     R"({ "token_in": 12, "token_out": 4 })"},
    {"OllamaTopLevelBeforeUsage", "ollama",
     R"({"prompt_eval_count":12,"eval_count":4,)"
     R"("usage":{"prompt_tokens":1,"completion_tokens":2}})",
     R"({ "token_in": 12, "token_out": 4 })"},
    // Ollama's OpenAI-compatible endpoint answers in this shape.
    {"OllamaUsageObjectOnly", "ollama",
     R"({"usage":{"prompt_tokens":8,"completion_tokens":2}})",
     R"({ "token_in": 8, "token_out": 2 })"},
    {"OllamaHalfTopLevelFallsBackToUsage", "ollama",
     R"({"prompt_eval_count":12,)"
     R"("usage":{"prompt_tokens":8,"completion_tokens":2}})",
     R"({ "token_in": 8, "token_out": 2 })"},
    {"TopLevelCountsOnlyCountForOllama", "openai",
     R"({"prompt_eval_count":12,"eval_count":4})", "none"},
    // Cached input counts apart, so token_in keeps the provider's meaning:
    // Anthropic's reads and writes of its cache summed, OpenAI's count as
    // sent; a null or absent count adds nothing.
    {"AnthropicCacheReadAndWriteSummed", "anthropic",
     R"({"usage":{"input_tokens":4,"cache_creation_input_tokens":1200,)"
     R"("cache_read_input_tokens":300,"output_tokens":9}})",
     R"({ "token_in": 4, "token_out": 9, "token_cached": 1500 })"},
    {"AnthropicCacheReadOnly", "anthropic",
     R"({"usage":{"input_tokens":4,"output_tokens":9,)"
     R"("cache_creation_input_tokens":null,"cache_read_input_tokens":0}})",
     R"({ "token_in": 4, "token_out": 9, "token_cached": 0 })"},
    {"OpenAiCachedTokens", "openai",
     R"({"usage":{"prompt_tokens":2006,"completion_tokens":300,)"
     R"("prompt_tokens_details":{"cached_tokens":1920,"audio_tokens":0}}})",
     R"({ "token_in": 2006, "token_out": 300, "token_cached": 1920 })"},
    {"OllamaOpenAiShapeCachedTokens", "ollama",
     R"({"usage":{"prompt_tokens":8,"completion_tokens":2,)"
     R"("prompt_tokens_details":{"cached_tokens":null}}})",
     R"({ "token_in": 8, "token_out": 2 })"},
    {"CachedWithoutCountsIsNothing", "openai",
     R"({"usage":{"prompt_tokens_details":{"cached_tokens":5}}})", "none"},
    {"OneCountMissing", "openai", R"({"usage":{"prompt_tokens":10}})", "none"},
    {"NullCount", "openai",
     R"({"usage":{"prompt_tokens":10,"completion_tokens":null}})", "none"},
    {"OllamaNullCountNoUsage", "ollama",
     R"({"prompt_eval_count":null,"eval_count":4})", "none"},
    {"UsageNull", "openai", R"({"usage":null})", "none"},
    {"UsageNotAnObject", "openai", R"({"usage":[10,5]})", "none"},
    {"AnswerNotAnObject", "ollama", R"([1,2])", "none"},
    // Values are taken over as sent: no conversion to integers.
    {"StringAndFloatKept", "openai",
     R"({"usage":{"prompt_tokens":"10","completion_tokens":5.0}})",
     R"({ "token_in": "10", "token_out": 5.0 })"},
    {"ObjectCountKept", "anthropic",
     R"({"usage":{"input_tokens":{"n":1},"output_tokens":true}})",
     R"({ "token_in": { "n": 1 }, "token_out": true })"},
    {"Unparsable", "openai", "<html>502 Bad Gateway</html>", "none"},
    // The end of the body never arrived.
    {"Truncated", "openai",
     R"({"usage":{"prompt_tokens":10,"completion_tokens":5})", "none"},
    {"EmptyBody", "openai", "", "none"},
    {"NoBody", "anthropic", nullptr, "none"},
};

TEST(UsageTest, ReadsTheCountsOfEachAnswerShape)
{
  for (const usage_case &c : usage_cases) {
    SCOPED_TRACE(c.name);
    json_object *usage = usage_from_body(c.body, find_provider(c.provider));
    EXPECT_EQ(usage_text(usage), c.expected);
    json_object_put(usage);
  }
}

// Sets TZ for the life of the guard.
struct time_zone_guard {
  std::string saved;
  bool had_value;

  explicit time_zone_guard(const char *zone)
  {
    const char *old = getenv("TZ");
    had_value = old != nullptr;
    if (had_value) saved = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~time_zone_guard()
  {
    if (had_value)
      setenv("TZ", saved.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
};

struct timestamp_case {
  const char *name;
  timeval now;
  const char *expected;
};

const timestamp_case timestamp_cases[] = {
    {"Milliseconds", {1714566896, 789123}, "2024-05-01T12:34:56.789Z"},
    {"ThreeDigitsPadded", {1714566896, 7999}, "2024-05-01T12:34:56.007Z"},
    {"UnderAMillisecond", {1714566896, 999}, "2024-05-01T12:34:56.000Z"},
    {"Epoch", {0, 0}, "1970-01-01T00:00:00.000Z"},
    // UTC+14 local time would already be in the next year.
    {"YearEnd", {1704067199, 999999}, "2023-12-31T23:59:59.999Z"},
};

TEST(AuditTimeTest, TimestampIsUtcToTheMillisecond)
{
  const time_zone_guard zone("XYZ-14");  // fourteen hours east of UTC
  for (const timestamp_case &c : timestamp_cases) {
    SCOPED_TRACE(c.name);
    char out[32];
    memset(out, 'x', sizeof out);
    ASSERT_TRUE(format_audit_timestamp(c.now, out));
    EXPECT_STREQ(out, c.expected);
  }
}

TEST(AuditTimeTest, TimestampFailsForAnUnconvertibleTime)
{
  char out[32];
  const timeval far_future{INT64_MAX, 0};
  EXPECT_FALSE(format_audit_timestamp(far_future, out));
}

json_object *openai_usage()
{
  return usage_from_body(
      R"({"usage":{"prompt_tokens":10,"completion_tokens":5}})",
      find_provider("openai"));
}

std::string line_of(const audit_fields &fields)
{
  const sized_text line = build_audit_line(fields);
  return line ? std::string(line.data(), line.len) : "(none)";
}

TEST(AuditRecordTest, FullRecordInOrderOnOneSpacedLine)
{
  json_object *usage = openai_usage();
  ASSERT_NE(usage, nullptr);
  const audit_fields fields = {
      .timestamp = "2024-05-01T12:34:56.789Z",
      .request_id = "0f1e2d3c-4b5a-4968-8776-655443322110",
      .user = "alice",
      .provider = "openai",
      .model = "org/model-1",
      .prompt = "hello\nsee http://example.org/a",
      .response = "Provider Error: {\"a\": \"b/c\"}",
      .status_code = 401,
      .latency_ms = 200,
      .usage = usage,
      .queue_ms = 3,
      .pid = 4242,
      .exe = "/usr/bin/python3.11",
  };
  // Member order, "\/" for every slash, one line ending in a newline.
  EXPECT_EQ(line_of(fields),
            R"({ "timestamp": "2024-05-01T12:34:56.789Z", )"
            R"("request_id": "0f1e2d3c-4b5a-4968-8776-655443322110", )"
            R"("user": "alice", "pid": 4242, "exe": "\/usr\/bin\/python3.11", )"
            R"("provider": "openai", )"
            R"("model": "org\/model-1", )"
            R"("prompt": "hello\nsee http:\/\/example.org\/a", )"
            R"("response": "Provider Error: {\"a\": \"b\/c\"}", )"
            R"("status_code": 401, "latency_ms": 200, "queue_ms": 3, )"
            R"("usage": { "token_in": 10, "token_out": 5 } })"
            "\n");
  // Borrowed: the caller still owns it (a double release shows under the
  // sanitizers).
  json_object_put(usage);
}

TEST(AuditRecordTest, AbsentSourcesLeaveTheirMembersOut)
{
  // No time, no id, no user, pid or executable (peer unknown), no prompt, no
  // response text, no usage; an empty model is still a model.
  const audit_fields fields = {
      .timestamp = nullptr,
      .request_id = nullptr,
      .user = nullptr,
      .provider = "velto",
      .model = "",
      .prompt = nullptr,
      .response = nullptr,
      .status_code = 0,
      .latency_ms = 0,
      .usage = nullptr,
  };
  EXPECT_EQ(line_of(fields),
            R"({ "provider": "velto", "model": "", "status_code": 0, )"
            R"("latency_ms": 0 })"
            "\n");
}

}  // namespace
