#include "common/report.h"

#include <gtest/gtest.h>

namespace {

struct channel_case {
  const char *name;
  message_kind kind;
  bool debug;
  bool audit;
  report_channel expected;
  bool foreground = false;  // -f
};

const channel_case channel_cases[] = {
    {"LifecycleDaemonMode", message_kind::lifecycle, false, false,
     report_channel::syslog},
    {"LifecycleDebug", message_kind::lifecycle, true, false,
     report_channel::standard_error},
    // -g alone is foreground too.
    {"LifecycleAuditOnly", message_kind::lifecycle, false, true,
     report_channel::standard_error},
    {"DebugLineDaemonMode", message_kind::debug, false, false,
     report_channel::none},
    // Foreground without -d: still no debug lines.
    {"DebugLineAuditOnly", message_kind::debug, false, true,
     report_channel::none},
    {"DebugLineWithDebug", message_kind::debug, true, true,
     report_channel::standard_error},
    {"AuditDaemonMode", message_kind::audit, false, false,
     report_channel::none},
    {"AuditDebugOnly", message_kind::audit, true, false, report_channel::none},
    {"AuditWithAudit", message_kind::audit, false, true,
     report_channel::standard_error},
    // -f alone: lifecycle on standard error, no debug lines, no records.
    {"LifecycleForeground", message_kind::lifecycle, false, false,
     report_channel::standard_error, true},
    {"DebugLineForegroundOnly", message_kind::debug, false, false,
     report_channel::none, true},
    {"AuditForegroundOnly", message_kind::audit, false, false,
     report_channel::none, true},
    {"DebugLineForegroundWithDebug", message_kind::debug, true, false,
     report_channel::standard_error, true},
};

TEST(ChannelRuleTest, ChoosesTheChannelByKindAndFlags)
{
  for (const channel_case &c : channel_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(channel_for(c.kind, c.debug, c.audit, c.foreground), c.expected);
  }
}

}  // namespace
