// The UTF-8-safe cut of the "Provider Error: " texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "common/limits.h"
#include "common/utf8.h"

namespace {

struct cut_case {
  const char *name;
  const char *text;
  size_t max_bytes;
  size_t cut;
};

const cut_case cut_cases[] = {
    {"ShortTextWhole", "abc", 5, 3},
    {"ExactFitWhole", "abc", 3, 3},
    {"AsciiAtLimit", "abcdef", 4, 4},
    {"TwoByteSplit", "a\xc3\xa9", 2, 1},
    {"TwoByteBoundary", "\xc3\xa9\xc3\xa9", 2, 2},
    {"ThreeByteSplitAfterLead", "a\xe2\x82\xac", 2, 1},
    {"ThreeByteSplitBeforeLast", "a\xe2\x82\xac", 3, 1},
    {"FourByteSplitBeforeLast", "\xf0\x9f\x98\x80!", 3, 0},
    {"FourByteWhole", "\xf0\x9f\x98\x80!", 4, 4},
    // Not UTF-8 to begin with: nothing to protect, the plain cut stands.
    {"StrayContinuationBytes", "\x80\x80\x80\x80\x80\x80", 4, 4},
};

TEST(Utf8SafeCutTest, NeverSplitsACharacter)
{
  for (const cut_case &c : cut_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_safe_cut(c.text, strlen(c.text), c.max_bytes), c.cut);
  }
}

}  // namespace
