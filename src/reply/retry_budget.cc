// The retry budget of a row: thousandths of a retry, refilled by time up to
// the reserve and by requests up to the capacity, all in whole numbers.
#include "reply/retry_budget.h"

#include <algorithm>

static constexpr int64_t MILLI = 1000;

// Brings the balance up to now: a row seen for the first time has its
// reserve; time refills it at refill_per_s retries a second (as many
// thousandths a millisecond), never past the reserve.
static void refill(retry_budget *budget, const retry_budget_rules &rules,
                   int64_t now)
{
  const int64_t reserve = rules.reserve * MILLI;
  if (!budget->is_started) {
    budget->is_started = true;
    budget->balance_milli = reserve;
    budget->updated_ms = now;
    return;
  }
  const int64_t elapsed =
      now > budget->updated_ms ? now - budget->updated_ms : 0;
  budget->updated_ms = std::max(budget->updated_ms, now);
  if (budget->balance_milli >= reserve) return;
  // No product can overflow: the gap is below the reserve.
  const int64_t gap = reserve - budget->balance_milli;
  const int64_t per_ms = rules.refill_per_s;
  budget->balance_milli +=
      per_ms > 0 && elapsed >= gap / per_ms + 1 ? gap : elapsed * per_ms;
  budget->balance_milli = std::min(budget->balance_milli, reserve);
}

void note_row_request(retry_budget *budget, const retry_budget_rules &rules,
                      int64_t now)
{
  refill(budget, rules, now);
  const int64_t capacity = std::max(rules.capacity, rules.reserve) * MILLI;
  budget->balance_milli = std::min(
      capacity, budget->balance_milli + rules.share_percent * (MILLI / 100));
}

bool take_row_retry(retry_budget *budget, const retry_budget_rules &rules,
                    int64_t now)
{
  refill(budget, rules, now);
  if (budget->balance_milli < MILLI) return false;
  budget->balance_milli -= MILLI;
  return true;
}
