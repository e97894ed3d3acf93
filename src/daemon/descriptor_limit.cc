// Fitting the open-files limit to VELTOD_MAX_CLIENTS. Writes the soft
// RLIMIT_NOFILE and settings.max_clients; reports through the lifecycle
// channel.
#include "daemon/descriptor_limit.h"

#include <syslog.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "common/report.h"
#include "common/settings.h"
#include "providers/row_table.h"

long transfer_connections()
{
  const auto other_rows = static_cast<long>(row_count()) - 1;
  return std::max(TRANSFER_CONNECTIONS,
                  settings.max_host_connections + other_rows);
}

long idle_connections()
{
  const long wanted =
      settings.idle_connections > 0
          ? settings.idle_connections
          : settings.max_host_connections * static_cast<long>(row_count());
  return std::min(wanted, transfer_connections());
}

descriptor_plan plan_descriptor_limit(int wanted_clients, rlim_t soft,
                                      rlim_t hard, rlim_t beside)
{
  const rlim_t wanted = static_cast<rlim_t>(std::max(wanted_clients, 1));
  const rlim_t needed = wanted + beside;
  if (soft >= needed) return {soft, static_cast<int>(wanted)};
  const rlim_t limit = std::min(needed, hard);
  const rlim_t room = limit > beside ? limit - beside : 1;
  return {std::max(limit, soft), static_cast<int>(std::min(room, wanted))};
}

static void warn_fewer_clients(rlim_t limit, int clients)
{
  char syslog_text[160];
  char text[sizeof syslog_text + 16];
  snprintf(syslog_text, sizeof syslog_text,
           "descriptor limit %" PRIuMAX
           " allows only %d clients at once "
           "(VELTOD_MAX_CLIENTS is %d)",
           static_cast<uintmax_t>(limit), clients, settings.max_clients);
  snprintf(text, sizeof text, "Warning: %s\n", syslog_text);
  report_lifecycle(LOG_WARNING, text, syslog_text);
}

void fit_descriptor_limit()
{
  rlimit current{};
  if (getrlimit(RLIMIT_NOFILE, &current) != 0) {
    report_errno(LOG_WARNING, "getrlimit");
    return;
  }
  const rlim_t beside = descriptors_beside_clients(transfer_connections());
  descriptor_plan plan = plan_descriptor_limit(
      settings.max_clients, current.rlim_cur, current.rlim_max, beside);
  if (plan.soft_limit != current.rlim_cur) {
    const rlimit raised{plan.soft_limit, current.rlim_max};
    // The kernel's own ceiling (fs.nr_open) may lie below an unlimited hard
    // limit: then the daemon runs within the soft limit it has.
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      report_errno(LOG_WARNING, "setrlimit");
      plan = plan_descriptor_limit(settings.max_clients, current.rlim_cur,
                                   current.rlim_cur, beside);
    }
  }
  if (plan.max_clients < settings.max_clients) {
    warn_fewer_clients(plan.soft_limit, plan.max_clients);
    settings.max_clients = plan.max_clients;
  }
}
