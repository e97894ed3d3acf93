// Handing idle memory back to the system. Owns the trim deadline; borrows the
// deadline list.
#include "lifecycle/idle_memory.h"

#include <malloc.h>

#include <cstdint>

#include "loop/deadlines.h"

// The shortest time between two trims.
static constexpr int64_t TRIM_INTERVAL_MS = 1000;

static int64_t last_trim_ms = -TRIM_INTERVAL_MS;
static deadline trim_later;

static void trim_now()
{
  // Also the free pages inside the heap, not only its top: a burst leaves
  // its long-lived allocations above the ones it freed.
  malloc_trim(0);
  last_trim_ms = monotonic_ms();
}

static void on_trim_due(deadline *) { trim_now(); }

void on_daemon_idle()
{
  if (trim_later.is_armed) return;
  const int64_t since = monotonic_ms() - last_trim_ms;
  if (since >= TRIM_INTERVAL_MS) {
    trim_now();
    return;
  }
  trim_later.on_due = on_trim_due;
  arm_deadline(&trim_later, TRIM_INTERVAL_MS - since);
}

void stop_idle_trims() { disarm_deadline(&trim_later); }
