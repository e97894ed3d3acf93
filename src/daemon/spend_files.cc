// Where the ledger and the prices live, and reading the price files.
#include "daemon/spend_files.h"

#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/report.h"
#include "daemon/checked_file.h"
#include "lifecycle/daemon_tables.h"
#include "lifecycle/usage_ledger.h"
#include "providers/providers.h"
#include "usage/limits.h"
#include "usage/prices.h"

// A price table of many rows and models is still far below this.
static constexpr size_t MAX_PRICE_FILE_BYTES = size_t{1} << 20;

// The files' paths, found once at start-up.
static struct {
  char config_folder[PATH_MAX] = {};
  char usage_path[PATH_MAX] = {};
  size_t usage_base_len = 0;  // the part of usage_path that must exist
  char shipped_prices[PATH_MAX] = {};
} paths;

// base/suffix into out, or "" when it does not fit.
static void join_path(char *out, const char *base, const char *suffix)
{
  const int written = snprintf(out, PATH_MAX, "%s%s", base, suffix);
  if (written < 0 || written >= PATH_MAX) out[0] = '\0';
}

// The installation's data folder seen from the executable: prefix/bin/veltod
// has its table in prefix/share/veltod/. A daemon run from its build tree
// finds the copy the build puts beside it, in share/veltod/.
static void find_shipped_prices()
{
  if (settings.prices_file != nullptr) {
    join_path(paths.shipped_prices, settings.prices_file, "");
    return;
  }
  char exe[PATH_MAX];
  const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  paths.shipped_prices[0] = '\0';
  if (len <= 0) return;
  exe[len] = '\0';
  char *slash = strrchr(exe, '/');
  if (slash == nullptr) return;
  *slash = '\0';
  join_path(paths.shipped_prices, exe, "/../share/veltod/prices.toml");
  if (access(paths.shipped_prices, F_OK) != 0)
    join_path(paths.shipped_prices, exe, "/share/veltod/prices.toml");
}

void configure_spend_files(env_lookup_fn lookup)
{
  const char *home = lookup("HOME");
  if (home == nullptr) home = "";
  // Relative base folders are to be ignored, as the base-directory rules
  // say.
  const char *config = lookup("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/')
    join_path(paths.config_folder, config, "/veltod");
  else
    join_path(paths.config_folder, (std::string(home) + "/.config").c_str(),
              "/veltod");
  const char *state = lookup("XDG_STATE_HOME");
  // The base folder (the home folder, or the state folder's parent) must
  // exist; what lies below it is made.
  if (settings.usage_days == 0) {
    paths.usage_path[0] = '\0';
  } else if (state != nullptr && state[0] == '/') {
    join_path(paths.usage_path, state, "/veltod/usage.db");
    const char *parent = strrchr(state, '/');
    paths.usage_base_len = static_cast<size_t>(parent - state);
  } else {
    join_path(paths.usage_path, home, "/.local/state/veltod/usage.db");
    paths.usage_base_len = strlen(home);
  }
  find_shipped_prices();
}

const char *usage_file_path() { return paths.usage_path; }

// Reads one price file into *table: true when it was read or is missing
// (*missing then says so).
static bool read_price_file(const char *path, price_table *table, bool *missing,
                            char *why, size_t why_size)
{
  byte_buffer bytes;
  *missing = false;
  switch (read_checked_file(path, false, MAX_PRICE_FILE_BYTES, &bytes, why,
                            why_size)) {
    case read_outcome::missing:
      *missing = true;
      return true;
    case read_outcome::refused:
      return false;
    case read_outcome::read:
      break;
  }
  std::string words;
  if (!read_price_text(std::string_view(bytes.text(), bytes.size()), table,
                       &words)) {
    snprintf(why, why_size, "%s, %s", path, words.c_str());
    return false;
  }
  return true;
}

bool load_prices(char *why, size_t why_size, char *warning)
{
  warning[0] = '\0';
  price_table table;
  bool missing = false;
  if (paths.shipped_prices[0] != '\0' &&
      !read_price_file(paths.shipped_prices, &table, &missing, why, why_size))
    return false;
  if (paths.shipped_prices[0] == '\0' || missing)
    snprintf(warning, why_size,
             "no price table at %s: models without a price in prices.toml "
             "are unpriced",
             paths.shipped_prices[0] != '\0'
                 ? paths.shipped_prices
                 : "the installation's share/veltod");
  char own[PATH_MAX];
  join_path(own, paths.config_folder, "/prices.toml");
  if (paths.config_folder[0] != '\0' &&
      !read_price_file(own, &table, &missing, why, why_size))
    return false;
  daemon_prices = std::move(table);
  return true;
}

bool reload_prices()
{
  char why[PATH_MAX + 512];
  char warning[sizeof why];
  if (load_prices(why, sizeof why, warning)) return true;
  char text[sizeof why + 64];
  snprintf(text, sizeof text, "Warning: prices not reloaded: %s\n", why);
  char syslog_text[sizeof why + 64];
  snprintf(syslog_text, sizeof syslog_text, "Warning: prices not reloaded: %s",
           why);
  report_lifecycle(LOG_WARNING, text, syslog_text);
  return false;
}

static bool is_known_row(const char *name)
{
  return find_provider(name) != nullptr;
}

bool load_limits(char *why, size_t why_size)
{
  char path[PATH_MAX];
  join_path(path, paths.config_folder, "/limits.toml");
  byte_buffer bytes;
  switch (read_checked_file(path, false, MAX_PRICE_FILE_BYTES, &bytes, why,
                            why_size)) {
    case read_outcome::missing:
      daemon_limits.rules.clear();
      return true;
    case read_outcome::refused:
      return false;
    case read_outcome::read:
      break;
  }
  std::string words;
  limit_table table;
  if (!read_limits_text(std::string_view(bytes.text(), bytes.size()),
                        is_known_row, &table, &words)) {
    snprintf(why, why_size, "%s, %s", path, words.c_str());
    return false;
  }
  daemon_limits = std::move(table);
  return true;
}

bool reload_limits()
{
  char why[PATH_MAX + 512];
  if (load_limits(why, sizeof why)) return true;
  char text[sizeof why + 64];
  snprintf(text, sizeof text, "Warning: limits not reloaded: %s\n", why);
  char syslog_text[sizeof why + 64];
  snprintf(syslog_text, sizeof syslog_text, "Warning: limits not reloaded: %s",
           why);
  report_lifecycle(LOG_WARNING, text, syslog_text);
  return false;
}

bool open_ledger_file(char *why, size_t why_size)
{
  return open_usage_ledger(
      paths.usage_path[0] != '\0' ? paths.usage_path : nullptr,
      paths.usage_base_len, why, why_size);
}
