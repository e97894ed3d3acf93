// Handing idle memory back to the system. Owns the trim deadline; borrows the
// deadline list.
#include "lifecycle/idle_memory.h"

#include <malloc.h>

#include <cstdint>

#include "loop/deadlines.h"

// The shortest time between two trims.
static constexpr int64_t TRIM_INTERVAL_MS = 1000;

// The trims' whole state, in one place.
static struct {
  int64_t last_trim_ms = -TRIM_INTERVAL_MS;
  deadline trim_later{};
} trims;

static void trim_now()
{
  // Also the free pages inside the heap, not only its top: a burst leaves
  // its long-lived allocations above the ones it freed.
  malloc_trim(0);
  trims.last_trim_ms = monotonic_ms();
}

static void on_trim_due(deadline *) { trim_now(); }

void on_daemon_idle()
{
  if (trims.trim_later.is_armed) return;
  const int64_t since = monotonic_ms() - trims.last_trim_ms;
  if (since >= TRIM_INTERVAL_MS) {
    trim_now();
    return;
  }
  trims.trim_later.on_due = on_trim_due;
  arm_deadline(&trims.trim_later, TRIM_INTERVAL_MS - since);
}

void keep_freed_memory_until_idle()
{
  // By default the allocator hands freed memory back after every large
  // request: it trims its top once more than 128 KiB is free there, and
  // maps and unmaps each block of 128 KiB or more on its own. A request of
  // a megabyte then pays a page fault for every page of every buffer it
  // fills (its frame, its strings, the provider body), which costs several
  // times the work on its bytes. These are the figures glibc's adaptive
  // thresholds reach by themselves after one large request; set at start,
  // they hold from the first. What stays is handed back by trim_now() once
  // the daemon is idle.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

void stop_idle_trims() { disarm_deadline(&trims.trim_later); }
