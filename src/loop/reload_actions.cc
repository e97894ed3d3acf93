// The reload list: a small fixed table, filled at start-up by whoever owns
// something SIGHUP renews. No allocation, so a reload never fails for memory.
#include "loop/reload_actions.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "common/report.h"

namespace {

struct reload_action {
  const char *what;
  reload_fn run;
};

}  // namespace

// Room for every owner of something reloadable, with spare rows.
static constexpr int MAX_ACTIONS = 8;

// The list's whole state, in one place.
static struct {
  reload_action actions[MAX_ACTIONS] = {};
  int action_count = 0;
} reloads;

bool add_reload_action(const char *what, reload_fn run)
{
  if (reloads.action_count == MAX_ACTIONS) return false;
  reloads.actions[reloads.action_count++] = {what, run};
  return true;
}

void clear_reload_actions() { reloads.action_count = 0; }

// Appends text to out at *len, cut to what fits.
static void append(char *out, size_t out_size, size_t *len, const char *text)
{
  const int n = snprintf(out + *len, out_size - *len, "%s", text);
  if (n < 0) return;
  *len += static_cast<size_t>(n);
  if (*len >= out_size) *len = out_size - 1;
}

// The names of the outcomes equal to wanted, joined by ", ".
static void append_names(const char *const *whats, const bool *succeeded,
                         int count, bool wanted, char *out, size_t out_size,
                         size_t *len)
{
  bool first = true;
  for (int i = 0; i < count; i++) {
    if (succeeded[i] != wanted) continue;
    if (!first) append(out, out_size, len, ", ");
    append(out, out_size, len, whats[i]);
    first = false;
  }
}

void format_reload_report(const char *const *whats, const bool *succeeded,
                          int count, char *out, size_t out_size)
{
  if (out_size == 0) return;
  out[0] = '\0';
  size_t len = 0;
  int failures = 0;
  for (int i = 0; i < count; i++) failures += succeeded[i] ? 0 : 1;
  append(out, out_size, &len, "reloaded on SIGHUP:");
  if (count == 0) {
    append(out, out_size, &len, " nothing to reload");
    return;
  }
  if (failures < count) {
    append(out, out_size, &len, " ");
    append_names(whats, succeeded, count, true, out, out_size, &len);
  }
  if (failures > 0) {
    append(out, out_size, &len, failures < count ? "; failed: " : " failed: ");
    append_names(whats, succeeded, count, false, out, out_size, &len);
  }
}

void run_reload_actions()
{
  const char *whats[MAX_ACTIONS] = {};
  bool succeeded[MAX_ACTIONS] = {};
  bool all_succeeded = true;
  for (int i = 0; i < reloads.action_count; i++) {
    whats[i] = reloads.actions[i].what;
    succeeded[i] = reloads.actions[i].run();
    all_succeeded = all_succeeded && succeeded[i];
  }
  char line[512];
  format_reload_report(whats, succeeded, reloads.action_count, line,
                       sizeof line);
  char text[sizeof line + 16];
  snprintf(text, sizeof text, "veltod: %s\n", line);
  report_lifecycle(all_succeeded ? LOG_INFO : LOG_WARNING, text, line);
}
