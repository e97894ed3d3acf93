// Provider bodies are written without json-c's writer: their text must be
// json-c's plain form byte for byte, for values read from a request and for
// values the daemon makes itself.
#include "common/body_text.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json_reader.h"

namespace {

std::string json_c_text(json_object *value)
{
  size_t len = 0;
  const char *text =
      json_object_to_json_string_length(value, JSON_C_TO_STRING_PLAIN, &len);
  return std::string(text, len);
}

std::string body_text(json_object *value)
{
  sized_text body;
  EXPECT_EQ(write_body_text(value, &body), outcome::ok);
  EXPECT_EQ(body.data()[body.len], '\0');
  return std::string(body.data(), body.len);
}

TEST(BodyTextTest, ReadRequestsAreWrittenAsJsonCWritesThem)
{
  const std::string long_text(70000, 'x');
  const std::string texts[] = {
      R"({"model":"m","messages":[{"role":"user","content":"hi"}]})",
      R"({"a":{},"b":[],"c":[[],{}],"d":null,"e":[null,true,false]})",
      // Numbers keep their text; beyond 64 bits, fractions and exponents.
      R"([0,-0,1.50,-2e+10,1E-3,18446744073709551616,-9223372036854775809])",
      // Escapes in values and in member names, slashes, controls, UTF-8.
      R"({"k\/\"\\\n\u0001":"a\/b\"c\\d\b\f\n\r\t\u001f\u00e9 \ud83d\ude00"})",
      "{\"" + long_text + "\":[\"" + long_text + "\"]}",
      R"("only a string")",
      "12",
      "null",
  };
  for (const std::string &text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    const json_ptr value = read_json_value(text.data(), text.size());
    EXPECT_EQ(body_text(value.get()), json_c_text(value.get()));
  }
}

TEST(BodyTextTest, MadeValuesAreWrittenAsJsonCWritesThem)
{
  const json_ptr body(json_object_new_object());
  json_object_object_add(body.get(), "model", json_object_new_string("a/b"));
  json_object_object_add(body.get(), "max_tokens", json_object_new_int(4096));
  json_object_object_add(body.get(), "temperature",
                         json_object_new_double(0.1));
  json_object_object_add(body.get(), "big", json_object_new_int64(INT64_MIN));
  json_object_object_add(body.get(), "stream", json_object_new_boolean(1));
  json_object_object_add(body.get(), "none", nullptr);
  json_object *list = json_object_new_array();
  json_object_array_add(list, json_object_new_string("\x01\xff"));
  json_object_array_add(list, nullptr);
  json_object_object_add(body.get(), "list", list);
  EXPECT_EQ(body_text(body.get()), json_c_text(body.get()));
}

}  // namespace
