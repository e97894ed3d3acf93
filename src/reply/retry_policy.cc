// The retry policy: which failures are tried again, and the wait before.
#include "reply/retry_policy.h"

// Transport failures that say nothing reached the provider, or that it went
// away before saying anything.
static bool is_retryable_transport(CURLcode result)
{
  switch (result) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

static bool is_retryable_status(long status)
{
  switch (status) {
    case 408:  // request timeout
    case 409:  // conflict: providers use it for a lock held briefly
    case 429:  // rate limited
    case 500:
    case 502:
    case 503:
    case 504:
    case 529:  // overloaded
      return true;
    default:
      return false;
  }
}

bool is_retryable(CURLcode result, long status)
{
  if (result != CURLE_OK) return status == 0 && is_retryable_transport(result);
  return is_retryable_status(status);
}

bool is_refused_stream(CURLcode result, long status)
{
  return status == 0 &&
         (result == CURLE_HTTP2 || result == CURLE_HTTP2_STREAM ||
          result == CURLE_PARTIAL_FILE);
}

int64_t backoff_ms(int retry, uint32_t random, int64_t ceiling_ms)
{
  int64_t cap = BACKOFF_BASE_MS;
  // Doubling stops at the ceiling, so no shift can overflow.
  for (int i = 1; i < retry && cap < ceiling_ms; i++) cap *= 2;
  if (cap > ceiling_ms) cap = ceiling_ms;
  if (cap <= 0) return 0;
  return static_cast<int64_t>(random % static_cast<uint64_t>(cap + 1));
}

int64_t retry_wait_ms(const retry_inputs &in)
{
  if (in.retries_done >= in.retries_allowed) return -1;
  int64_t wait = in.hint_ms >= 0 ? in.hint_ms : in.backoff_ms;
  if (in.hint_ms >= 0 && wait < RETRY_HINT_FLOOR_MS)
    wait = RETRY_HINT_FLOOR_MS +
           static_cast<int64_t>(in.random % (RETRY_HINT_FLOOR_MS + 1));
  if (wait > in.max_wait_ms) return -1;
  if (in.ms_left >= 0 && wait >= in.ms_left) return -1;
  return wait;
}
