// The values velto reads: -o arguments (JSON when they are one JSON value,
// else text) and the daemon's reply forms.
#include <gtest/gtest.h>

#include <string>

#include "cli/reply.h"
#include "cli/request.h"
#include "scoped_json.h"

namespace {

TEST(CliValuesTest, OptionValueIsJsonOnlyWhenWholeTextIsOneValue)
{
  struct value_case {
    const char *name;
    const char *text;
    const char *json;  // the value's plain JSON text
  };
  const value_case cases[] = {
      // A number at the very end of the text is complete, not cut short.
      {"Number", "0.2", "0.2"},
      {"Integer", "42", "42"},
      {"Literal", "true", "true"},
      {"Null", "null", "null"},
      {"Array", R"(["a", 1])", R"(["a",1])"},
      {"QuotedString", R"("q")", R"("q")"},
      {"WordIsText", "bob", R"("bob")"},
      {"EmptyIsText", "", R"("")"},
      {"TwoValuesAreText", "1 2", R"("1 2")"},
      {"TrailingTextIsText", "{}x", R"("{}x")"},
      {"CutLiteralIsText", "tru", R"("tru")"},
      {"SpacesAroundValue", " 7 ", "7"},
  };
  for (const value_case &c : cases) {
    SCOPED_TRACE(c.name);
    bool is_null = false;
    const json_ptr value = option_value(c.text, &is_null);
    EXPECT_EQ(is_null, std::string(c.name) == "Null");
    EXPECT_STREQ(
        json_object_to_json_string_ext(value.get(), JSON_C_TO_STRING_PLAIN),
        c.json);
  }
}

TEST(CliValuesTest, ReplyForms)
{
  struct reply_case {
    const char *name;
    const char *reply;
    reply_kind kind;
    const char *text;  // null: none
  };
  const reply_case cases[] = {
      {"Content", R"({"content":"hi"})", reply_kind::text, "hi"},
      {"ProviderError", R"({"content":"Provider Error: {}"})",
       reply_kind::error, "Provider Error: {}"},
      {"RequestError", R"({"content":"Request Error: stop","status":400})",
       reply_kind::error, "Request Error: stop"},
      // Only the exact prefix marks a provider's error.
      {"ContentMentioningError", R"({"content":"provider error: no"})",
       reply_kind::text, "provider error: no"},
      {"TransportError", R"({ "error": "Provider error: x" })",
       reply_kind::error, "Provider error: x"},
      {"ErrorObject", R"({"error":{"code":1}})", reply_kind::error,
       R"({ "code": 1 })"},
      {"NullErrorIgnored", R"({"error":null,"content":"hi"})", reply_kind::text,
       "hi"},
      {"Delta", R"({"delta":"pa"})", reply_kind::delta, "pa"},
      {"ErrorBeatsDelta", R"({"delta":"pa","error":"e"})", reply_kind::error,
       "e"},
      {"Models", R"({"models":["a"]})", reply_kind::models, nullptr},
      {"ModelsNotArray", R"({"models":"a"})", reply_kind::other, nullptr},
      {"NotObject", R"(["content"])", reply_kind::other, nullptr},
  };
  for (const reply_case &c : cases) {
    SCOPED_TRACE(c.name);
    const scoped_json reply(c.reply);
    ASSERT_NE(reply.get(), nullptr);
    const reply_reading reading = read_reply(reply.get());
    EXPECT_EQ(reading.kind, c.kind);
    if (c.text == nullptr) continue;
    ASSERT_NE(reading.text, nullptr);
    EXPECT_EQ(std::string(reading.text, reading.text_len), c.text);
  }
}

}  // namespace
