// A provider row's retry budget: the retries sent to one row stay within a
// share of the requests it gets, so that a row in trouble is not sent several
// calls for every request. A token bucket: each request to the row adds that
// share of one retry, time refills a small reserve (a quiet row's few
// requests draw on it), and each retry takes one whole. Pure: the time and
// the events in, the decision out; the caller keeps one per row.
#pragma once

#include <cstdint>

struct retry_budget_rules {
  int64_t share_percent;  // of one retry that each request adds
  int64_t reserve;        // retries that time refills, and a new row has
  int64_t refill_per_s;   // retries of the reserve refilled each second
  int64_t capacity;       // most retries saved up from requests
};

struct retry_budget {
  int64_t balance_milli = 0;  // thousandths of a retry at hand
  int64_t updated_ms = 0;     // the time balance_milli was brought up to
  bool is_started = false;    // false: untouched, the reserve at hand
};

// A request (its first attempt on the row, a fallback's included) at now
// (monotonic ms) adds its share.
void note_row_request(retry_budget *budget, const retry_budget_rules &rules,
                      int64_t now);

// Takes one retry at now; false, taking nothing, when less than one is at
// hand.
[[nodiscard]] bool take_row_retry(retry_budget *budget,
                                  const retry_budget_rules &rules, int64_t now);
