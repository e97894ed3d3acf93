// A row's circuit on a clock of the test's own: which calls count as
// failures, when it opens, what it lets through while open, and how it
// closes.
#include "reply/row_circuit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(RowCircuitTest, VerdictOfACall)
{
  // A verdict is about the health of the row, not about whether the call is worth repeating: 408
  // and 429 count as answered here although the retry policy repeats them. Once a status has
  // arrived it settles the verdict, even if the body was cut short, so 503 with CURLE_RECV_ERROR
  // is failed and 200 with the same error is answered. Only with status 0 does the transport
  // result decide.
  const struct {
    const char *name;
    CURLcode result;
    long status;
    call_verdict verdict;
  } cases[] = {
      {"Success", CURLE_OK, 200, call_verdict::answered},
      {"RequestsOwnError", CURLE_OK, 400, call_verdict::answered},
      {"KeyRefused", CURLE_OK, 401, call_verdict::answered},
      {"RateLimitIsTheKeysAffair", CURLE_OK, 429, call_verdict::answered},
      {"RequestTimeout", CURLE_OK, 408, call_verdict::answered},
      {"Unavailable", CURLE_OK, 503, call_verdict::failed},
      {"Overloaded", CURLE_OK, 529, call_verdict::failed},
      {"InternalError", CURLE_OK, 500, call_verdict::failed},
      {"NotImplemented", CURLE_OK, 501, call_verdict::answered},
      {"UnavailableCutShort", CURLE_RECV_ERROR, 503, call_verdict::failed},
      {"AnswerCutShort", CURLE_RECV_ERROR, 200, call_verdict::answered},
      {"Refused", CURLE_COULDNT_CONNECT, 0, call_verdict::failed},
      {"TimedOut", CURLE_OPERATION_TIMEDOUT, 0, call_verdict::failed},
      {"ResetBeforeAnswer", CURLE_RECV_ERROR, 0, call_verdict::failed},
      {"UnknownHost", CURLE_COULDNT_RESOLVE_HOST, 0, call_verdict::unknown},
      {"UntrustedCertificate", CURLE_PEER_FAILED_VERIFICATION, 0,
       call_verdict::unknown},
      {"AnswerPastTheCap", CURLE_WRITE_ERROR, 0, call_verdict::unknown},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict_of_call(c.result, c.status), c.verdict);
  }
}

// One event at time at: a call's verdict ('F' failed, 'A' answered, 'U'
// unknown), expecting whether it opened the circuit; or '?', whether a call
// may go, and if not the wait the circuit names.
struct circuit_step {
  // Milliseconds on the test's clock, the same unit as the rules.
  int64_t at;
  char what;
  // For a verdict, true only on the event that opens a closed circuit. A failed trial starts
  // another wait but expects false, since the circuit was open already.
  bool expected;
  // Compared only for a '?' that is refused; other steps leave it at 0.
  int64_t wait = 0;
};

struct circuit_case {
  const char *name;
  circuit_rules rules;
  std::vector<circuit_step> steps;
};

// Three failed calls spanning a second open it for five.
constexpr circuit_rules RULES = {1000, 3, 5000};

// With these rules a circuit opened at 1000 refuses calls until 6000, so the wait named at 1001 is
// 4999. The call let through at 6000 is the trial, and it starts a new wait of 5000 from that
// moment: others are refused until 11000 or until the trial reports. A trial that fails at 6100
// moves the end to 11100. Opening needs both the count and the span: after the answer at 700 the
// span starts at 1200, so a third failure at 2199 covers 999 ms and is too early, while 2200
// covers the full 1000.
const circuit_case circuit_cases[] = {
    {"OpensThenTrialClosesIt",
     RULES,
     {{0, 'F', false},
      {100, 'F', false},
      {200, 'F', false},
      {300, '?', true},
      {1000, 'F', true},
      {1001, '?', false, 4999},
      {5999, '?', false, 1},
      {6000, '?', true},
      // The trial holds the others back until it is answered.
      {6001, '?', false, 4999},
      {6500, 'A', false},
      {6501, '?', true}}},
    {"FailedTrialOpensItAgain",
     RULES,
     {{0, 'F', false},
      {500, 'F', false},
      {1000, 'F', true},
      {6000, '?', true},
      {6100, 'F', false},
      {6200, '?', false, 4900},
      {11100, '?', true}}},
    {"TrialThatNeverReportsLetsAnotherGo",
     RULES,
     {{0, 'F', false},
      {500, 'F', false},
      {1000, 'F', true},
      {6000, '?', true},
      {10999, '?', false, 1},
      {11000, '?', true}}},
    {"AnAnswerStartsTheCountAgain",
     RULES,
     {{0, 'F', false},
      {600, 'F', false},
      {700, 'A', false},
      {1200, 'F', false},
      {1300, 'F', false},
      {1400, '?', true},
      {2199, 'F', false},
      {2200, 'F', true}}},
    {"ABurstOfFailuresIsNotAWhile",
     RULES,
     {{0, 'F', false},
      {0, 'F', false},
      {0, 'F', false},
      {0, 'F', false},
      {999, 'F', false},
      {999, '?', true},
      {1000, 'F', true}}},
    {"TooFewFailuresInAWhile",
     RULES,
     {{0, 'F', false}, {5000, 'F', false}, {5001, '?', true}}},
    {"UnknownVerdictsChangeNothing",
     RULES,
     {{0, 'F', false},
      {500, 'F', false},
      {900, 'U', false},
      {1000, 'F', true},
      {1500, 'U', false},
      {1600, '?', false, 4400}}},
    {"LateAnswerWhileOpenClosesIt",
     RULES,
     {{0, 'F', false},
      {500, 'F', false},
      {1000, 'F', true},
      {2000, 'A', false},
      {2001, '?', true}}},
    {"OffNeverOpens",
     {0, 3, 5000},
     {{0, 'F', false},
      {500, 'F', false},
      {100000, 'F', false},
      {100001, '?', true}}},
};

call_verdict verdict_for(char what)
{
  switch (what) {
    case 'F':
      return call_verdict::failed;
    case 'A':
      return call_verdict::answered;
    // Takes 'U' and any other letter, so a mistyped step reads as unknown. The '?' steps are
    // handled by the caller and do not reach this switch.
    default:
      return call_verdict::unknown;
  }
}

TEST(RowCircuitTest, OpensAfterAWhileOfFailuresAndClosesOnAnAnswer)
{
  for (const circuit_case &c : circuit_cases) {
    SCOPED_TRACE(c.name);
    // One circuit lives through all steps of a case and starts closed for the next case. The steps
    // must run in order, since each depends on the state the earlier ones left.
    row_circuit circuit;
    for (const circuit_step &step : c.steps) {
      // what is a char, so it is appended as a letter and the trace reads like "1000 F".
      SCOPED_TRACE(std::to_string(step.at) + " " + step.what);
      if (step.what != '?') {
        EXPECT_EQ(note_call_verdict(&circuit, c.rules, verdict_for(step.what),
                                    step.at),
                  step.expected);
        continue;
      }
      int64_t wait = 0;
      // This is more than a query: once the wait is over, the call that is admitted becomes the
      // trial and holds the next ones back. Asking twice for one step would therefore change the
      // outcome of the steps after it.
      EXPECT_EQ(circuit_admits(&circuit, c.rules, step.at, &wait),
                step.expected);
      // An admitted call has no wait to name, so the value is checked on refusal only.
      if (!step.expected) {
        EXPECT_EQ(wait, step.wait);
      }
    }
  }
}

TEST(RowCircuitTest, ReplyNamesTheRowAndTheWaitInWholeSeconds)
{
  char text[192];
  // The wait is given in milliseconds and shown in seconds rounded up: 27001 becomes 28. Rounding
  // down to 27 would name a moment at which the circuit still refuses.
  describe_open_circuit("openai", 27001, text, sizeof text);
  EXPECT_STREQ(text,
               "circuit open for openai: its calls kept failing, so none is "
               "sent for now; next try in 28 s");
}

}  // namespace
