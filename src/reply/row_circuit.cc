// The circuit of a row: closed while calls are answered; open, sending
// nothing, once every call has failed for a while; then one trial call.
#include "reply/row_circuit.h"

#include <cstdio>

#include "reply/retry_policy.h"

call_verdict verdict_of_call(CURLcode result, long status)
{
  // A rate limit, a timeout asked for or a conflict is the provider's word
  // on one request or key, not on the row.
  if (status == 408 || status == 409 || status == 429)
    return call_verdict::answered;
  // A status counts as it is, whether its body came whole or not.
  if (status != 0)
    return is_retryable(CURLE_OK, status) ? call_verdict::failed
                                          : call_verdict::answered;
  return is_retryable(result, 0) ? call_verdict::failed : call_verdict::unknown;
}

bool note_call_verdict(row_circuit *circuit, const circuit_rules &rules,
                       call_verdict verdict, int64_t now)
{
  switch (verdict) {
    case call_verdict::unknown:
      return false;
    case call_verdict::answered:
      circuit->failures = 0;
      circuit->open_until_ms = -1;
      return false;
    case call_verdict::failed:
      break;
  }
  if (circuit->failures == 0) circuit->failing_since_ms = now;
  if (circuit->failures < rules.min_failures) circuit->failures++;
  const bool was_open = circuit->open_until_ms >= 0;
  // A failed trial opens the circuit again at once.
  if (was_open ||
      (rules.open_after_ms > 0 && circuit->failures >= rules.min_failures &&
       now - circuit->failing_since_ms >= rules.open_after_ms)) {
    circuit->open_until_ms = now + rules.open_ms;
    return !was_open;
  }
  return false;
}

bool is_circuit_open(const row_circuit &circuit, int64_t now)
{
  return circuit.open_until_ms >= 0 && now < circuit.open_until_ms;
}

bool circuit_admits(row_circuit *circuit, const circuit_rules &rules,
                    int64_t now, int64_t *wait_ms)
{
  if (circuit->open_until_ms < 0) return true;
  if (now < circuit->open_until_ms) {
    *wait_ms = circuit->open_until_ms - now;
    return false;
  }
  // The trial: the rest wait until it is answered, or for another while.
  circuit->open_until_ms = now + rules.open_ms;
  return true;
}

void describe_open_circuit(const char *row_name, int64_t wait_ms, char *text,
                           size_t size)
{
  // Whole seconds, rounded up: never sooner than the next call may go.
  snprintf(text, size,
           "circuit open for %s: its calls kept failing, so none is sent "
           "for now; next try in %lld s",
           row_name, static_cast<long long>((wait_ms + 999) / 1000));
}
