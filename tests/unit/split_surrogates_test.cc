// Surrogate halves split between two events' JSON texts: which halves are
// joined, and which are left apart because they are not halves of one
// string value.
#include "stream/split_surrogates.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>

namespace {

struct join_case {
  const char *name;
  const char *held;
  const char *next;
  // What the two texts become; null: nothing moves.
  const char *joined_held;
  const char *joined_next;
};

const join_case JOIN_CASES[] = {
    {"ContentSplit", R"({"choices":[{"delta":{"content":"A\ud83d"}}]})",
     R"({"choices":[{"delta":{"content":"\ude00B"}}]})",
     R"({"choices":[{"delta":{"content":"A\ud83d\ude00"}}]})",
     R"({"choices":[{"delta":{"content":"B"}}]})"},
    {"UpperCaseHexAndSpaces", R"({"delta": {"text" : "\uD83D"}})",
     R"({"delta": {"text" :"\uDE00"}})",
     R"({"delta": {"text" : "\uD83D\uDE00"}})", R"({"delta": {"text" :""}})"},
    // Each first half takes the second half of its own member.
    {"TwoMembers", R"({"content":"x\ud83d","refusal":"y\ud83e"})",
     R"({"refusal":"\udd16z","content":"\ude00w"})",
     R"({"content":"x\ud83d\ude00","refusal":"y\ud83e\udd16"})",
     R"({"refusal":"z","content":"w"})"},
    {"OtherMember", R"({"content":"A\ud83d"})", R"({"refusal":"\ude00"})",
     nullptr, nullptr},
    {"SecondHalfNotFirstInItsString", R"({"content":"A\ud83d"})",
     R"({"content":"x\ude00"})", nullptr, nullptr},
    {"NextStartsWithAFirstHalf", R"({"content":"A\ud83d"})",
     R"({"content":"\ud83d\ude00"})", nullptr, nullptr},
};

TEST(SplitSurrogatesTest, HalvesOfOneMemberAreJoined)
{
  for (const join_case &c : JOIN_CASES) {
    SCOPED_TRACE(c.name);
    const std::string next = c.next;
    ASSERT_TRUE(ends_in_first_half(c.held, strlen(c.held)));
    byte_buffer held;
    ASSERT_TRUE(held.append(c.held, strlen(c.held)));
    byte_buffer next_out;
    bool moved = true;
    ASSERT_EQ(join_split_surrogates(&held, next.data(), next.size(), &next_out,
                                    &moved),
              outcome::ok);
    EXPECT_EQ(moved, c.joined_held != nullptr);
    EXPECT_EQ(std::string(held.text(), held.size()),
              c.joined_held != nullptr ? c.joined_held : c.held);
    if (c.joined_next != nullptr) {
      EXPECT_EQ(std::string(next_out.text(), next_out.size()), c.joined_next);
    }
  }
}

// Texts with no string value that ends in a first half: nothing is held
// back for them.
TEST(SplitSurrogatesTest, OnlyAValueEndingInAnEscapedFirstHalfWaits)
{
  const char *const texts[] = {
      R"({"content":"A"})",
      R"({"content":"\ud83d\ude00"})",  // a whole pair
      R"({"content":"a\\ud83d"})",      // a backslash, then letters
      R"({"\ud83d":"x"})",              // a member name
      R"({"content":["\ud83d"]})",      // an array element
      R"({"content":"\ud83d)",          // cut short: no JSON
      R"({"content":"\ude00"})",        // a second half
      R"({"content":"\ud83dx"})",       // not at the end
      "[DONE]",
  };
  for (const char *text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ends_in_first_half(text, strlen(text)));
  }
}

}  // namespace
