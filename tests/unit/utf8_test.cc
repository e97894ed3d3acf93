// The UTF-8 rules every reader and writer shares: what counts as well
// formed, and the repair that writes U+FFFD for each byte that starts no
// character.
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8Test, RepairsEveryByteThatStartsNoCharacter)
{
  struct utf8_case {
    const char *name;
    std::string text;
    std::string repaired;
  };
  const std::string fffd = "\xef\xbf\xbd";
  const utf8_case cases[] = {
      {"Ascii", "plain", "plain"},
      {"NulIsACharacter", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"EveryLength", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80",
       "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"},
      {"StrayByte",
       "a\xff"
       "b",
       "a" + fffd + "b"},
      {"Overlong", "\xc0\xaf", fffd + fffd},
      {"CesuSurrogate", "\xed\xa0\xbd", fffd + fffd + fffd},
      {"PastU10FFFF", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"CutAtTheEnd", "ab\xe2\x82", "ab" + fffd + fffd},
  };
  for (const utf8_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_utf8(c.text.data(), c.text.size()), c.text == c.repaired);
    const sized_text repaired = utf8_repaired(c.text.data(), c.text.size());
    ASSERT_TRUE(repaired);
    EXPECT_EQ(std::string(repaired.data(), repaired.len), c.repaired);
    EXPECT_EQ(repaired.data()[repaired.len], '\0');
    const json_ptr string(new_utf8_string(c.text.data(), c.text.size()));
    ASSERT_NE(string, nullptr);
    EXPECT_EQ(std::string(json_object_get_string(string.get()),
                          static_cast<size_t>(
                              json_object_get_string_len(string.get()))),
              c.repaired);
  }
}

}  // namespace
