// The limits' live state: the activity table, kept for as long as the
// daemon runs (a reload of the limits keeps it, so a new rule counts the
// requests of the last minute too).
#include "lifecycle/limits_gate.h"

#include <sys/time.h>

#include "common/report.h"
#include "common/wall_clock.h"
#include "lifecycle/daemon_tables.h"
#include "lifecycle/usage_ledger.h"
#include "loop/deadlines.h"

static activity_table activity;

static limit_clock clock_now()
{
  timeval now{};
  if (wall_clock_now(&now) != 0) now.tv_sec = 0;
  return clock_at(now.tv_sec, monotonic_ms());
}

bool admit_by_limits(const char *exe, const char *row, activity_entry **held,
                     limit_use *refused)
{
  *held = nullptr;
  if (daemon_limits.rules.empty()) return true;
  if (exe == nullptr) exe = "";
  const limit_clock clock = clock_now();
  if (!check_limits(daemon_limits, current_usage(), activity, exe, row, clock,
                    refused))
    return false;
  *held = activity_for(&activity, exe, row);
  if (*held == nullptr) {
    // The request goes on uncounted rather than not at all.
    debug_log("[WARN] Out of memory: a request is not counted for limits\n");
    return true;
  }
  note_started(*held, clock.monotonic_s);
  return true;
}

void limit_request_ended(activity_entry **held)
{
  if (*held == nullptr) return;
  note_ended(*held);
  *held = nullptr;
}

std::vector<limit_use> limits_in_use_now()
{
  return limits_in_use(daemon_limits, current_usage(), activity, clock_now());
}
