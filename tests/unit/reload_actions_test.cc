// The reload list's report line: what was reloaded, what failed.
#include "loop/reload_actions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/state.h"

namespace {

struct report_case {
  const char *name;
  std::vector<const char *> whats;
  std::vector<bool> succeeded;
  const char *expected;
};

const report_case report_cases[] = {
    {"Nothing", {}, {}, "reloaded on SIGHUP: nothing to reload"},
    {"OneDone", {"audit file"}, {true}, "reloaded on SIGHUP: audit file"},
    {"AllDone",
     {"audit file", "keys"},
     {true, true},
     "reloaded on SIGHUP: audit file, keys"},
    {"OneOfThreeFailed",
     {"audit file", "keys", "hosts"},
     {true, false, true},
     "reloaded on SIGHUP: audit file, hosts; failed: keys"},
    {"AllFailed",
     {"audit file", "keys"},
     {false, false},
     "reloaded on SIGHUP: failed: audit file, keys"},
};

TEST(ReloadActionsTest, ReportLineNamesWhatWasReloadedAndWhatFailed)
{
  for (const report_case &c : report_cases) {
    SCOPED_TRACE(c.name);
    bool succeeded[8] = {};
    for (size_t i = 0; i < c.succeeded.size(); i++)
      succeeded[i] = c.succeeded[i];
    char line[128];
    format_reload_report(c.whats.data(), succeeded,
                         static_cast<int>(c.whats.size()), line, sizeof line);
    EXPECT_STREQ(line, c.expected);
  }
}

TEST(ReloadActionsTest, ReportLineIsCutToItsBuffer)
{
  const char *whats[] = {"a very long name of something reloaded"};
  const bool succeeded[] = {true};
  char line[24];
  format_reload_report(whats, succeeded, 1, line, sizeof line);
  EXPECT_STREQ(line, "reloaded on SIGHUP: a v");
}

TEST(ReloadActionsTest, ActionsRunInTheOrderAdded)
{
  static std::string order;
  order.clear();
  clear_reload_actions();
  // The report line goes to standard error rather than the system log.
  foreground_mode = true;
  ASSERT_TRUE(add_reload_action("first", [] {
    order += "1";
    return true;
  }));
  ASSERT_TRUE(add_reload_action("second", [] {
    order += "2";
    return false;
  }));
  run_reload_actions();
  EXPECT_EQ(order, "12");
  clear_reload_actions();
  run_reload_actions();
  EXPECT_EQ(order, "12");
  foreground_mode = false;
}

}  // namespace
