// A row's retry budget on a clock of the test's own: the retries each
// request earns, the reserve time refills, and the ceilings on both.
#include "reply/retry_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// At time at: requests more requests reach the row, then takes retries are
// asked for, of which granted go.
struct budget_step {
  int64_t at;
  int requests;
  int takes;
  int granted;
};

struct budget_case {
  const char *name;
  retry_budget_rules rules;
  std::vector<budget_step> steps;
};

// A fifth of a retry per request, a reserve of 3 refilled one a second, at
// most 5 saved.
constexpr retry_budget_rules RULES = {20, 3, 1, 5};

const budget_case budget_cases[] = {
    {"NewRowHasItsReserve", RULES, {{0, 0, 4, 3}}},
    {"FiveRequestsEarnOneRetry",
     RULES,
     {{0, 0, 3, 3}, {0, 4, 1, 0}, {0, 1, 2, 1}}},
    {"TimeRefillsOneASecond",
     RULES,
     {{0, 0, 3, 3}, {999, 0, 1, 0}, {1000, 0, 2, 1}, {2500, 0, 1, 1}}},
    {"TimeRefillsNoMoreThanTheReserve",
     RULES,
     {{0, 0, 3, 3}, {3600000, 0, 4, 3}}},
    {"RequestsSaveUpToTheCapacity", RULES, {{0, 100, 7, 5}}},
    {"ShareOfNoneLeavesTheReserve",
     {0, 3, 1, 5},
     {{0, 50, 4, 3}, {1000, 50, 2, 1}}},
    {"WholeShareIsOneRetryEach", {100, 0, 0, 100}, {{0, 7, 9, 7}}},
    {"ClockGoingBackAddsNothing",
     RULES,
     {{5000, 0, 3, 3}, {1000, 0, 1, 0}, {5999, 0, 1, 0}, {6000, 0, 1, 1}}},
};

TEST(RetryBudgetTest, RetriesStayWithinTheBudget)
{
  for (const budget_case &c : budget_cases) {
    SCOPED_TRACE(c.name);
    retry_budget budget;
    for (size_t i = 0; i < c.steps.size(); i++) {
      SCOPED_TRACE(i);
      const budget_step &step = c.steps[i];
      for (int r = 0; r < step.requests; r++)
        note_row_request(&budget, c.rules, step.at);
      int granted = 0;
      for (int t = 0; t < step.takes; t++)
        granted += take_row_retry(&budget, c.rules, step.at) ? 1 : 0;
      EXPECT_EQ(granted, step.granted);
    }
  }
}

}  // namespace
