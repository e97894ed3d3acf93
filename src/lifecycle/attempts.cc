// The attempts of one request: the retry decision with the clock, the
// settings and random bits of getrandom around the pure policy, and the
// re-planning for a fallback row with the daemon's key.
#include "lifecycle/attempts.h"

#include <sys/random.h>

#include <cmath>

#include "common/settings.h"
#include "reply/retry_policy.h"
#include "request/key_set.h"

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

next_step next_step_after(attempt_state *state, const request_plan &plan,
                          const attempt_end &end, int64_t now, int64_t *wait_ms)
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
  };
  *wait_ms = retry_wait_ms(in);
  if (*wait_ms >= 0) {
    state->row_retries++;
    return next_step::retry;
  }
  if (in.ms_left != 0 && state->next_fallback < state->options.fallback_count &&
      state->kept_request != nullptr)
    return next_step::fall_back;
  return next_step::reply;
}

// A row without a credential could only refuse the request.
static bool has_credential(const request_plan &plan)
{
  return plan.token || plan.row->needs_no_key;
}

bool plan_next_fallback(attempt_state *state, bool with_audit,
                        request_plan *plan, bool *uses_daemon_key)
{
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
