// Core dumps off. Not dumpable also means: /proc/<pid>/ entries belong to
// root, and only a process with CAP_SYS_PTRACE (root, as a rule) may attach
// or read them. The daemon itself still reads its own /proc/self (the audit
// sink reopens standard error through it), and what it learns of its
// clients (SO_PEERCRED, their /proc/<pid>/exe) depends on their state, not
// on its own.
#include "daemon/core_dumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <syslog.h>

#include "common/report.h"
#include "common/settings.h"

void keep_memory_private()
{
  if (settings.core_dumps) return;
  const rlimit none = {0, 0};
  if (setrlimit(RLIMIT_CORE, &none) != 0)
    report_errno(LOG_WARNING, "setrlimit(RLIMIT_CORE)");
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    report_errno(LOG_WARNING, "prctl(PR_SET_DUMPABLE)");
}
