// The plain-form writer must write what json-c writes for the same value:
// replies written by it and replies json-c serialises sit side by side.
#include "common/json_writer.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>

#include "common/json_reader.h"
#include "common/owned.h"

namespace {

std::string json_c_text(json_object *value)
{
  size_t len = 0;
  const char *text =
      json_object_to_json_string_length(value, JSON_C_TO_STRING_PLAIN, &len);
  return std::string(text, len);
}

std::string written_string(const std::string &text)
{
  byte_buffer out;
  EXPECT_TRUE(append_json_string(&out, text.data(), text.size()));
  return std::string(out.text(), out.size());
}

// Every byte value, alone and between plain bytes, and the runs a reply
// text holds: escapes next to each other, multi-byte characters, NULs.
TEST(JsonWriterTest, StringsAsJsonCWritesThem)
{
  std::string strings[] = {
      "",
      "plain text",
      "Oslo/Bergen",
      "\"quoted\" \\ back",
      std::string("a\0b", 3),
      "\b\f\n\r\t\x01\x1f\x7f",
      "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
      "//\\\\\"\"",
      "\xff\xfe not UTF-8 stays as it is",
      // Escapes on both sides of a sixteen-byte block's edge.
      std::string(15, 'a') + "/" + std::string(16, 'b') + "\n" +
          std::string(20, 'c') + "\x01",
  };
  for (const std::string &text : strings) {
    SCOPED_TRACE(text);
    json_ptr value(
        json_object_new_string_len(text.data(), static_cast<int>(text.size())));
    const std::string expected = json_c_text(value.get());
    EXPECT_EQ(written_string(text), expected);
    EXPECT_EQ(json_string_size(text.data(), text.size()), expected.size());
  }
  for (int byte = 0; byte < 256; byte++) {
    const std::string text =
        "x" + std::string(1, static_cast<char>(byte)) + "y";
    json_ptr value(json_object_new_string_len(text.data(), 3));
    EXPECT_EQ(written_string(text), json_c_text(value.get())) << byte;
  }
}

// Values read from outside keep their text: a count beyond 64 bits, a
// fraction with trailing zeros, a nested object with a string to escape.
TEST(JsonWriterTest, ValuesAsJsonCWritesThem)
{
  const char *texts[] = {
      "123456789012345678901234567890",      "1.50",           "-0", "1E+2",
      R"({"a":[1,"x/y",null,true],"b":{}})", "\"\\u00e9\\n\"",
  };
  for (const char *text : texts) {
    SCOPED_TRACE(text);
    json_ptr value;
    ASSERT_EQ(read_json(text, strlen(text), &value), outcome::ok);
    byte_buffer out;
    ASSERT_TRUE(append_json_value(&out, value.get()));
    EXPECT_EQ(std::string(out.text(), out.size()), json_c_text(value.get()));
  }
  byte_buffer out;
  ASSERT_TRUE(append_json_value(&out, nullptr));
  EXPECT_STREQ(out.text(), "null");
}

}  // namespace
