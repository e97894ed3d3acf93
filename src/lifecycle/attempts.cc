// The attempts of one request: the retry decision with the clock, the
// settings and random bits of getrandom around the pure policy, each row's
// retry budget and circuit fed with its calls, and the re-planning for a
// fallback row with the daemon's key.
#include "lifecycle/attempts.h"

#include <sys/random.h>
#include <syslog.h>

#include <cmath>
#include <cstdio>

#include "common/report.h"
#include "common/settings.h"
#include "lifecycle/audit_sink.h"
#include "lifecycle/daemon_tables.h"
#include "providers/per_row.h"
#include "providers/providers.h"
#include "reply/retry_budget.h"
#include "reply/retry_policy.h"
#include "reply/row_circuit.h"
#include "request/key_set.h"

// Retries a row has at hand however few its requests, refilled one a
// second; and the most it saves up from busy times.
static constexpr int64_t BUDGET_RESERVE = 10;
static constexpr int64_t BUDGET_REFILL_PER_S = 1;
static constexpr int64_t BUDGET_CAPACITY = 100;
// Failed calls in a row, at the least, before a circuit opens.
static constexpr int CIRCUIT_MIN_FAILURES = 5;

// What the daemon knows of each row's recent calls, kept by row slot: a
// row a reload changed keeps its budget and circuit.
struct row_record {
  retry_budget budget;
  row_circuit circuit;
};
static per_row<row_record> row_records;

// The record of row; null for no row, which has neither budget nor
// circuit.
static row_record *record_of(const provider_entry *row)
{
  return row_records.of(row);
}

static retry_budget_rules budget_rules()
{
  return {
      .share_percent = settings.retry_budget_percent,
      .reserve = BUDGET_RESERVE,
      .refill_per_s = BUDGET_REFILL_PER_S,
      .capacity = BUDGET_CAPACITY,
  };
}

static circuit_rules circuit_rules_set()
{
  return {
      .open_after_ms = settings.circuit_open_after_s * 1000,
      .min_failures = CIRCUIT_MIN_FAILURES,
      .open_ms = settings.circuit_wait_s * 1000,
  };
}

// Random bits for the jitter; the middle of the range when none come (the
// pool is ready long before a request fails).
static uint32_t jitter_bits()
{
  uint32_t bits = 0;
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) !=
      static_cast<ssize_t>(sizeof bits))
    return UINT32_MAX / 2;
  return bits;
}

void begin_attempt(attempt_state *state, int64_t now)
{
  if (state->attempt == 0 && settings.request_timeout_s > 0)
    state->deadline_ms = now + settings.request_timeout_s * 1000;
  state->attempt++;
  state->started_ms = now;
}

static int retries_allowed(const attempt_state &state)
{
  const int asked = state.options.retries;
  return asked >= 0 && asked < settings.retries ? asked : settings.retries;
}

bool resend_refused_stream(attempt_state *state, const request_plan &plan,
                           const attempt_end &end)
{
  if (state->was_resent || end.reached_client || !is_retried(plan.kind) ||
      !is_refused_stream(end.result, end.status))
    return false;
  state->was_resent = true;
  return true;
}

// Whether a fallback row is left for the request at now (none once its own
// time has run out).
static bool has_fallback_left(const attempt_state &state, int64_t now)
{
  const bool has_time = state.deadline_ms < 0 || state.deadline_ms > now;
  return has_time && state.next_fallback < state.options.fallback_count &&
         state.kept_request != nullptr;
}

// What follows the attempt that just ended, before any fallback is planned.
static next_step next_step_after(attempt_state *state, const request_plan &plan,
                                 const attempt_end &end, int64_t now,
                                 int64_t *wait_ms)
{
  if (end.reached_client || !is_retried(plan.kind) ||
      !is_retryable(end.result, end.status))
    return next_step::reply;
  const int64_t max_wait_ms = settings.retry_max_wait_s * 1000;
  const retry_inputs in = {
      .retries_done = state->row_retries,
      .retries_allowed = retries_allowed(*state),
      .hint_ms = end.retry_after >= 0
                     ? static_cast<int64_t>(std::ceil(end.retry_after * 1000))
                     : -1,
      .backoff_ms =
          backoff_ms(state->row_retries + 1, jitter_bits(), max_wait_ms),
      .max_wait_ms = max_wait_ms,
      .ms_left = state->deadline_ms >= 0
                     ? (state->deadline_ms > now ? state->deadline_ms - now : 0)
                     : -1,
      .random = jitter_bits(),
  };
  *wait_ms = retry_wait_ms(in);
  row_record *record = record_of(plan.row);
  if (*wait_ms >= 0 &&
      (record == nullptr ||
       (!is_circuit_open(record->circuit, now) &&
        take_row_retry(&record->budget, budget_rules(), now)))) {
    state->row_retries++;
    return next_step::retry;
  }
  return has_fallback_left(*state, now) ? next_step::fall_back
                                        : next_step::reply;
}

bool admit_attempt(const attempt_state &state, const provider_entry *row,
                   int64_t now, int64_t *wait_ms)
{
  row_record *record = record_of(row);
  if (record == nullptr) return true;
  if (!circuit_admits(&record->circuit, circuit_rules_set(), now, wait_ms))
    return false;
  if (state.row_retries == 0)
    note_row_request(&record->budget, budget_rules(), now);
  return true;
}

void note_call_end(const provider_entry *row, CURLcode result, long status,
                   int64_t now)
{
  row_record *record = record_of(row);
  if (record == nullptr) return;
  const bool was_open = record->circuit.open_until_ms >= 0;
  if (note_call_verdict(&record->circuit, circuit_rules_set(),
                        verdict_of_call(result, status), now)) {
    char text[160];
    snprintf(text, sizeof text,
             "Warning: provider %s: circuit open, its calls kept failing: "
             "none is sent for %ld s",
             row->name, settings.circuit_wait_s);
    char line[sizeof text + 1];
    snprintf(line, sizeof line, "%s\n", text);
    report_lifecycle(LOG_WARNING, line, text);
  } else if (was_open && record->circuit.open_until_ms < 0) {
    debug_log("[DEBUG] Provider %s answers again: its circuit is closed\n",
              row->name);
  }
}

// A row without a credential could only refuse the request.
static bool has_credential(const request_plan &plan)
{
  return plan.token || plan.row->needs_no_key;
}

// Plans the request for the next fallback row that can take it: one whose
// form it can be put in and that has a credential (the daemon's key, or
// none needed). Moves it into *plan, with *uses_daemon_key. False when no
// row is left (or memory ran out): the last failure is then the answer.
static bool plan_next_fallback(attempt_state *state, const rows_pin &rows,
                               request_plan *plan, bool *uses_daemon_key)
{
  const row_lookup_scope scope(rows);
  const bool with_audit = audit_records_wanted();
  while (state->next_fallback < state->options.fallback_count) {
    const fallback_target &target =
        state->options.fallbacks[state->next_fallback++];
    const json_ptr request(
        request_for_fallback(state->kept_request.get(), target));
    if (request == nullptr) return false;
    request_plan next;
    bool uses_key = false;
    if (plan_request(request.get(), with_audit, &next) != refusal::none ||
        next.is_refused_translation() ||
        !attach_daemon_key(daemon_keys, &next, &uses_key) ||
        !has_credential(next))
      continue;
    *plan = std::move(next);
    *uses_daemon_key = uses_key;
    state->row_retries = 0;
    state->fallback_model = target.model != nullptr ? target.model.get()
                                                    : target.row->default_model;
    return true;
  }
  return false;
}

next_attempt choose_next_attempt(attempt_state *state, const request_plan &plan,
                                 const attempt_end &end, const rows_pin &rows,
                                 int64_t now)
{
  next_attempt next;
  next.step = next_step_after(state, plan, end, now, &next.wait_ms);
  if (next.step == next_step::fall_back &&
      !plan_next_fallback(state, rows, &next.plan, &next.uses_daemon_key))
    next.step = next_step::reply;
  return next;
}

next_attempt fall_back_past_open_circuit(attempt_state *state,
                                         const rows_pin &rows, int64_t now)
{
  next_attempt next;
  if (has_fallback_left(*state, now) &&
      plan_next_fallback(state, rows, &next.plan, &next.uses_daemon_key))
    next.step = next_step::fall_back;
  return next;
}

long transfer_time_limit_ms(const attempt_state &state, bool is_first,
                            int64_t now)
{
  if (is_first || state.deadline_ms < 0) return 0;
  return static_cast<long>(state.deadline_ms > now ? state.deadline_ms - now
                                                   : 1);
}

int64_t relay_retry_wait_ms(int attempts_made)
{
  if (attempts_made > settings.retries) return -1;
  return backoff_ms(attempts_made, jitter_bits(),
                    settings.retry_max_wait_s * 1000);
}
