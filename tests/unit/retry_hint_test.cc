// The wait a provider's answer headers ask for before a retry.
#include "reply/retry_hint.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace {

// 2026-12-16T15:00:00Z
constexpr epoch_seconds NOW = 1797433200;

struct hint_case {
  const char *name;
  std::vector<header_field> headers;
  double seconds;  // < 0: no hint
};

const hint_case hint_cases[] = {
    {"RetryAfterSeconds", {{"Retry-After", "20"}}, 20},
    {"RetryAfterFractionAndBlanks", {{"retry-after", " 1.25 "}}, 1.25},
    {"RetryAfterImfDate",
     {{"Retry-After", "Wed, 16 Dec 2026 15:00:30 GMT"}},
     30},
    {"RetryAfterRfc850Date",
     {{"Retry-After", "Wednesday, 16-Dec-26 15:01:00 GMT"}},
     60},
    {"RetryAfterAsctimeDate", {{"Retry-After", "Wed Dec 16 15:00:05 2026"}}, 5},
    {"RetryAfterDatePastIsZero",
     {{"Retry-After", "Wed, 16 Dec 2026 14:00:00 GMT"}},
     0},
    {"RetryAfterMilliseconds", {{"retry-after-ms", "1500"}}, 1.5},
    {"MillisecondsBeforeSeconds",
     {{"Retry-After", "2"}, {"Retry-After-Ms", "2500"}},
     2.5},
    {"UnreadableMillisecondsLeaveSeconds",
     {{"retry-after-ms", "soon"}, {"Retry-After", "7"}},
     7},
    {"NegativeIsNoHint", {{"Retry-After", "-5"}}, -1},
    {"SignedIsNoHint", {{"Retry-After", "+5"}}, -1},
    {"ExponentIsNoHint", {{"Retry-After", "1e3"}}, -1},
    {"GarbageIsNoHint", {{"Retry-After", "later"}}, -1},
    {"HugeIsNoHint", {{"Retry-After", "99999999999999999999"}}, -1},
    {"EmptyIsNoHint", {{"Retry-After", ""}}, -1},
    {"OtherHeadersNoHint",
     {{"content-type", "application/json"}, {"x-retry-after", "3"}},
     -1},
    {"AnthropicReset",
     {{"anthropic-ratelimit-requests-reset", "2026-12-16T15:00:12Z"}},
     12},
    {"AnthropicResetFractionAndOffset",
     {{"anthropic-ratelimit-tokens-reset", "2026-12-16T16:00:01.5+01:00"}},
     1.5},
    {"AnthropicResetPastIsZero",
     {{"anthropic-ratelimit-tokens-reset", "2026-12-16T14:59:00Z"}},
     0},
    // The limit that ran out decides, not an earlier reset of another.
    {"AnthropicSpentLimitDecides",
     {{"anthropic-ratelimit-requests-remaining", "40"},
      {"anthropic-ratelimit-requests-reset", "2026-12-16T15:00:02Z"},
      {"anthropic-ratelimit-input-tokens-reset", "2026-12-16T15:00:40Z"},
      {"anthropic-ratelimit-input-tokens-remaining", "0"}},
     40},
    {"AnthropicEarliestWhenNoneSpent",
     {{"anthropic-ratelimit-requests-reset", "2026-12-16T15:00:09Z"},
      {"anthropic-ratelimit-tokens-reset", "2026-12-16T15:00:04Z"}},
     4},
    {"AnthropicRetryAfterFirst",
     {{"anthropic-ratelimit-requests-reset", "2026-12-16T15:00:09Z"},
      {"retry-after", "3"}},
     3},
    {"AnthropicResetNotRfc3339",
     {{"anthropic-ratelimit-requests-reset", "Wed, 16 Dec 2026 15:00:09 GMT"}},
     -1},
    {"AnthropicResetBadMonth",
     {{"anthropic-ratelimit-requests-reset", "2026-13-16T15:00:09Z"}},
     -1},
    {"AnthropicResetNoZone",
     {{"anthropic-ratelimit-requests-reset", "2026-12-16T15:00:09"}},
     -1},
};

TEST(RetryHintTest, SecondsFromHeaders)
{
  for (const hint_case &c : hint_cases) {
    SCOPED_TRACE(c.name);
    double seconds = -1;
    const bool found = retry_after_from_headers(
        c.headers.data(), c.headers.size(), NOW, &seconds);
    EXPECT_EQ(found, c.seconds >= 0);
    if (found) {
      EXPECT_DOUBLE_EQ(seconds, c.seconds);
    }
  }
}

// A clock between whole seconds still gives a wait in whole milliseconds.
TEST(RetryHintTest, RoundsUpToTheMillisecond)
{
  const header_field date = {"Retry-After", "Wed, 16 Dec 2026 15:00:10 GMT"};
  double seconds = 0;
  ASSERT_TRUE(retry_after_from_headers(&date, 1, NOW + 0.2504, &seconds));
  EXPECT_DOUBLE_EQ(seconds, 9.75);
  const header_field one_ms = {"retry-after-ms", "1"};
  ASSERT_TRUE(retry_after_from_headers(&one_ms, 1, NOW, &seconds));
  EXPECT_DOUBLE_EQ(seconds, 0.001);
}

// More limits than the hint keeps: the first ones still count.
TEST(RetryHintTest, ManyLimitsKeepTheFirst)
{
  retry_hint hint;
  char name[64];
  for (int i = 0; i < 20; i++) {
    snprintf(name, sizeof name, "anthropic-ratelimit-l%d-reset", i);
    note_retry_header(&hint, name, "2026-12-16T15:01:00Z", NOW);
  }
  note_retry_header(&hint, "anthropic-ratelimit-l0-remaining", "0", NOW);
  double seconds = 0;
  ASSERT_TRUE(retry_hint_seconds(hint, &seconds));
  EXPECT_DOUBLE_EQ(seconds, 60);
}

}  // namespace
