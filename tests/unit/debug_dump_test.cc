// The credential mask of the debug dumps.
#include "request/debug_dump.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstring>
#include <string>

#include "scoped_json.h"
#include "scoped_text.h"

namespace {

TEST(DebugDumpTest, TopLevelTokenMasked)
{
  struct mask_case {
    const char *name;
    const char *request;
    int flags;
    const char *want;
  };
  const mask_case cases[] = {
      {"StringToken", R"({"provider":"openai","token":"sk-secret-1","n":1})",
       JSON_C_TO_STRING_PLAIN, R"({"provider":"openai","token":"***","n":1})"},
      {"NumberToken", R"({"token":12345})", JSON_C_TO_STRING_PLAIN,
       R"({"token":"***"})"},
      {"NoToken", R"({"a":"x/y"})", JSON_C_TO_STRING_PLAIN, R"({"a":"x\/y"})"},
      {"NotAnObject", R"(["token","sk-1"])", JSON_C_TO_STRING_PLAIN,
       R"(["token","sk-1"])"},
      {"Pretty", R"({"token":"sk-secret-2","m":[1]})", JSON_C_TO_STRING_PRETTY,
       "{\n  \"token\":\"***\",\n  \"m\":[\n    1\n  ]\n}"},
  };
  for (const mask_case &c : cases) {
    SCOPED_TRACE(c.name);
    scoped_json request(c.request);
    const std::string before = json_object_to_json_string(request.get());
    const scoped_text masked(masked_json_text(request.get(), c.flags));
    EXPECT_STREQ(masked.get(), c.want);
    // The dumped request is not changed by the dump.
    EXPECT_EQ(json_object_to_json_string(request.get()), before);
  }
}

// Nothing of the token shows: not its length, prefix or suffix.
TEST(DebugDumpTest, MaskIsTheSameForEveryToken)
{
  scoped_json short_token(R"({"token":"a"})");
  scoped_json long_token(R"({"token":"sk-proj-0123456789abcdefghijklmnop"})");
  const scoped_text short_text(
      masked_json_text(short_token.get(), JSON_C_TO_STRING_PLAIN));
  const scoped_text long_text(
      masked_json_text(long_token.get(), JSON_C_TO_STRING_PLAIN));
  ASSERT_NE(short_text, nullptr);
  EXPECT_STREQ(short_text.get(), long_text.get());
}

TEST(DebugDumpTest, BodyTextMasked)
{
  struct body_case {
    const char *name;
    const char *body;
    const char *want;
  };
  const body_case cases[] = {
      {"RelayedCommand", R"({"command":"c","token":"sk-secret"})",
       R"({"command":"c","token":"***"})"},
      {"NoToken", R"({"model":"a\/b"})", R"({"model":"a\/b"})"},
      {"NotJsonNotShown", "not json, token sk-x", ""},
      {"Array", R"([1,"a\/b"])", R"([1,"a\/b"])"},
  };
  for (const body_case &c : cases) {
    SCOPED_TRACE(c.name);
    const scoped_text masked(masked_body_text(c.body));
    EXPECT_STREQ(masked.get(), c.want);
  }
  const scoped_text no_body(masked_body_text(nullptr));
  EXPECT_STREQ(no_body.get(), "");
}

}  // namespace
