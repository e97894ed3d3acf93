// Which failed provider calls are tried again, and how long the daemon
// waits before.
#include "reply/retry_policy.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

struct retryable_case {
  const char *name;
  CURLcode result;
  long status;
  bool retryable;
};

// The boundaries that matter: each listed status and its neighbours, 4xx
// that must never repeat a call, and transport failures before and after an
// answer began.
const retryable_case retryable_cases[] = {
    {"RateLimited", CURLE_OK, 429, true},
    {"Overloaded", CURLE_OK, 529, true},
    {"RequestTimeout", CURLE_OK, 408, true},
    {"Conflict", CURLE_OK, 409, true},
    {"InternalError", CURLE_OK, 500, true},
    {"BadGateway", CURLE_OK, 502, true},
    {"Unavailable", CURLE_OK, 503, true},
    {"GatewayTimeout", CURLE_OK, 504, true},
    {"NotImplemented", CURLE_OK, 501, false},
    {"VersionNotSupported", CURLE_OK, 505, false},
    {"BadRequest", CURLE_OK, 400, false},
    {"Unauthorized", CURLE_OK, 401, false},
    {"NotFound", CURLE_OK, 404, false},
    {"Gone", CURLE_OK, 410, false},
    {"TooLarge", CURLE_OK, 413, false},
    {"Success", CURLE_OK, 200, false},
    {"ConnectRefused", CURLE_COULDNT_CONNECT, 0, true},
    {"TimedOutBeforeAnswer", CURLE_OPERATION_TIMEDOUT, 0, true},
    {"ClosedBeforeAnswer", CURLE_GOT_NOTHING, 0, true},
    {"ResetWhileSending", CURLE_SEND_ERROR, 0, true},
    {"ResetBeforeAnswer", CURLE_RECV_ERROR, 0, true},
    {"StreamResetBeforeAnswer", CURLE_HTTP2_STREAM, 0, true},
    {"ResetAfterStatus", CURLE_HTTP2_STREAM, 200, false},
    {"TimedOutAfterStatus", CURLE_OPERATION_TIMEDOUT, 503, false},
    {"AnswerTooLarge", CURLE_WRITE_ERROR, 0, false},
    {"UntrustedCertificate", CURLE_PEER_FAILED_VERIFICATION, 0, false},
    {"UnknownHost", CURLE_COULDNT_RESOLVE_HOST, 0, false},
};

TEST(RetryPolicyTest, RetryableFailures)
{
  for (const retryable_case &c : retryable_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_retryable(c.result, c.status), c.retryable);
  }
}

TEST(RetryPolicyTest, BackoffDoublesWithFullJitter)
{
  struct backoff_case {
    const char *name;
    int retry;
    uint32_t random;
    int64_t ceiling_ms;
    int64_t expected;
  };
  const backoff_case cases[] = {
      {"FirstRetryTop", 1, 500, 30000, 500},
      {"FirstRetryWraps", 1, 501, 30000, 0},
      {"JitterReachesZero", 2, 0, 30000, 0},
      {"SecondRetryDoubles", 2, 1000, 30000, 1000},
      {"ThirdRetryDoublesAgain", 3, 2000, 30000, 2000},
      {"CeilingCaps", 10, UINT32_MAX, 3000, UINT32_MAX % 3001},
      {"ManyRetriesStayAtCeiling", 1000, 30000, 30000, 30000},
      {"ZeroCeilingIsNoWait", 1, 123, 0, 0},
  };
  for (const backoff_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(backoff_ms(c.retry, c.random, c.ceiling_ms), c.expected);
  }
}

TEST(RetryPolicyTest, WaitBeforeTheNextAttempt)
{
  struct wait_case {
    const char *name;
    retry_inputs in;
    int64_t expected;
  };
  const wait_case cases[] = {
      {"ProviderHintWins", {0, 2, 1000, 300, 30000, -1}, 1000},
      {"BackoffWithoutHint", {1, 2, -1, 300, 30000, -1}, 300},
      // A wait asked for under the floor is drawn from [floor, 2 * floor].
      {"HintOfZero", {0, 2, 0, 300, 30000, -1, 0}, 250},
      {"HintOfZeroJittered", {0, 2, 0, 300, 30000, -1, 250}, 500},
      {"JitterWraps", {0, 2, 0, 300, 30000, -1, 251}, 250},
      {"TinyHint", {0, 2, 10, 300, 30000, -1, 100}, 350},
      {"HintAtTheFloorStays", {0, 2, 250, 300, 30000, -1, 100}, 250},
      {"BackoffHasNoFloor", {0, 2, -1, 0, 30000, -1, 100}, 0},
      {"FloorPastTheDeadline", {0, 2, 0, 300, 30000, 300, 100}, -1},
      {"NoRetriesLeft", {2, 2, 1000, 300, 30000, -1}, -1},
      {"RetriesOff", {0, 0, -1, 300, 30000, -1}, -1},
      {"HintAtTheCap", {0, 2, 30000, 300, 30000, -1}, 30000},
      {"HintPastTheCap", {0, 2, 30001, 300, 30000, -1}, -1},
      {"WaitBeforeDeadline", {0, 2, 1000, 300, 30000, 1001}, 1000},
      {"WaitReachesDeadline", {0, 2, 1000, 300, 30000, 1000}, -1},
  };
  for (const wait_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retry_wait_ms(c.in), c.expected);
  }
}

}  // namespace
