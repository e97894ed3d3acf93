// Parsing of the numeric VELTOD_* settings. Each is a row: its name, its
// range and where the value goes, so a new setting is one more row.
#include "common/settings.h"

#include <climits>
#include <cstdint>
#include <cstring>

daemon_settings settings;

namespace {

// The largest timeouts keep a value in milliseconds well inside a long, and
// the largest answer size fits libcurl's signed 64-bit file sizes.
constexpr uint64_t MAX_SECONDS = INT_MAX;
constexpr uint64_t MAX_BYTES = INT64_MAX;
// Each connection is a descriptor, kept apart for it at start-up.
constexpr uint64_t MAX_HOST_CONNECTIONS = 65535;
// More retries than this only hammer a provider that is down.
constexpr uint64_t MAX_RETRIES = 10;
// A stop that waits longer than an hour is no orderly stop; a service
// manager's own stop timeout must be above the drain anyway.
constexpr uint64_t MAX_DRAIN_SECONDS = 3600;
// A century of usage is more than any ledger needs.
constexpr uint64_t MAX_USAGE_DAYS = 36525;

struct setting_row {
  const char *name;
  uint64_t min;
  uint64_t max;
  void (*store)(daemon_settings *s, uint64_t value);
};

const setting_row SETTING_ROWS[] = {
    {"VELTOD_CONNECT_TIMEOUT", 1, MAX_SECONDS,
     [](daemon_settings *s, uint64_t v) {
       s->connect_timeout_s = static_cast<long>(v);
     }},
    {"VELTOD_REQUEST_TIMEOUT", 0, MAX_SECONDS,
     [](daemon_settings *s, uint64_t v) {
       s->request_timeout_s = static_cast<long>(v);
     }},
    {"VELTOD_CLIENT_TIMEOUT", 0, MAX_SECONDS,
     [](daemon_settings *s, uint64_t v) {
       s->client_timeout_s = static_cast<long>(v);
     }},
    {"VELTOD_MAX_ANSWER_BYTES", 1, MAX_BYTES,
     [](daemon_settings *s, uint64_t v) {
       s->max_answer_bytes = static_cast<size_t>(v);
     }},
    {"VELTOD_MAX_HELD_BYTES", 1, MAX_BYTES,
     [](daemon_settings *s, uint64_t v) {
       s->max_held_bytes = static_cast<size_t>(v);
     }},
    {"VELTOD_MAX_CLIENTS", 1, INT_MAX,
     [](daemon_settings *s, uint64_t v) {
       s->max_clients = static_cast<int>(v);
     }},
    {"VELTOD_MAX_HOST_CONNECTIONS", 1, MAX_HOST_CONNECTIONS,
     [](daemon_settings *s, uint64_t v) {
       s->max_host_connections = static_cast<long>(v);
     }},
    {"VELTOD_IDLE_CONNECTIONS", 1, MAX_HOST_CONNECTIONS,
     [](daemon_settings *s, uint64_t v) {
       s->idle_connections = static_cast<long>(v);
     }},
    {"VELTOD_AUDIT_MAX_TEXT", 0, MAX_BYTES,
     [](daemon_settings *s, uint64_t v) {
       s->audit_max_text = static_cast<size_t>(v);
     }},
    {"VELTOD_RETRIES", 0, MAX_RETRIES,
     [](daemon_settings *s, uint64_t v) { s->retries = static_cast<int>(v); }},
    {"VELTOD_RETRY_MAX_WAIT", 1, MAX_SECONDS,
     [](daemon_settings *s, uint64_t v) {
       s->retry_max_wait_s = static_cast<long>(v);
     }},
    {"VELTOD_DRAIN_TIMEOUT", 0, MAX_DRAIN_SECONDS,
     [](daemon_settings *s, uint64_t v) {
       s->drain_timeout_s = static_cast<long>(v);
     }},
    {"VELTOD_RETRY_BUDGET", 0, 100,
     [](daemon_settings *s, uint64_t v) {
       s->retry_budget_percent = static_cast<int>(v);
     }},
    {"VELTOD_CIRCUIT_OPEN_AFTER", 0, MAX_SECONDS,
     [](daemon_settings *s, uint64_t v) {
       s->circuit_open_after_s = static_cast<long>(v);
     }},
    {"VELTOD_USAGE_DAYS", 0, MAX_USAGE_DAYS,
     [](daemon_settings *s, uint64_t v) {
       s->usage_days = static_cast<long>(v);
     }},
    {"VELTOD_CIRCUIT_WAIT", 1, MAX_SECONDS,
     [](daemon_settings *s, uint64_t v) {
       s->circuit_wait_s = static_cast<long>(v);
     }},
    {"VELTOD_CACHE_BYTES", 0, MAX_BYTES,
     [](daemon_settings *s, uint64_t v) {
       s->cache_bytes = static_cast<size_t>(v);
     }},
    {"VELTOD_CACHE_TTL", 1, MAX_SECONDS,
     [](daemon_settings *s, uint64_t v) {
       s->cache_ttl_s = static_cast<long>(v);
     }},
};

// Settings whose value is a path.
struct path_row {
  const char *name;
  void (*store)(daemon_settings *s, const char *path);
};

const path_row PATH_ROWS[] = {
    {"VELTOD_AUDIT_FILE",
     [](daemon_settings *s, const char *path) { s->audit_file = path; }},
    {"VELTOD_KEYS_FILE",
     [](daemon_settings *s, const char *path) { s->keys_file = path; }},
    {"VELTOD_PROVIDERS_FILE",
     [](daemon_settings *s, const char *path) { s->providers_file = path; }},
    {"VELTOD_PRICES_FILE",
     [](daemon_settings *s, const char *path) { s->prices_file = path; }},
};

// Settings that are on or off, written "on" or "off".
struct switch_row {
  const char *name;
  void (*store)(daemon_settings *s, bool is_on);
};

const switch_row SWITCH_ROWS[] = {
    {"VELTOD_CORE_DUMPS",
     [](daemon_settings *s, bool is_on) { s->core_dumps = is_on; }},
    {"VELTOD_CACHE",
     [](daemon_settings *s, bool is_on) { s->caches_fixed_chats = is_on; }},
};

// Absolute (the daemon's working directory is "/" once it detaches), and
// free of control characters, which would garble the lines that name it.
bool is_usable_path(const char *text)
{
  if (text[0] != '/') return false;
  for (const char *c = text; *c != '\0'; c++) {
    const auto byte = static_cast<unsigned char>(*c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

// Decimal digits only: no sign, blank or unit; false on overflow past max
// (checked before each step, so the arithmetic never wraps).
bool parse_decimal(const char *text, uint64_t max, uint64_t *value)
{
  if (*text == '\0') return false;
  uint64_t result = 0;
  for (const char *c = text; *c != '\0'; c++) {
    if (*c < '0' || *c > '9') return false;
    const auto digit = static_cast<uint64_t>(*c - '0');
    if (result > (max - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

}  // namespace

bool read_daemon_settings(env_lookup_fn lookup, const char **bad_name,
                          const char **bad_value)
{
  // Filled completely before settings is touched: a bad value leaves the
  // instance as it was.
  daemon_settings result;
  for (const setting_row &row : SETTING_ROWS) {
    const char *text = lookup(row.name);
    if (text == nullptr) continue;
    uint64_t value = 0;
    if (!parse_decimal(text, row.max, &value) || value < row.min) {
      *bad_name = row.name;
      *bad_value = text;
      return false;
    }
    row.store(&result, value);
  }
  for (const path_row &row : PATH_ROWS) {
    const char *text = lookup(row.name);
    if (text == nullptr) continue;
    if (!is_usable_path(text)) {
      *bad_name = row.name;
      *bad_value = text;
      return false;
    }
    row.store(&result, text);
  }
  for (const switch_row &row : SWITCH_ROWS) {
    const char *text = lookup(row.name);
    if (text == nullptr) continue;
    const bool is_on = strcmp(text, "on") == 0;
    if (!is_on && strcmp(text, "off") != 0) {
      *bad_name = row.name;
      *bad_value = text;
      return false;
    }
    row.store(&result, is_on);
  }
  settings = result;
  return true;
}

std::string daemon_setting_allowed(const char *name)
{
  for (const setting_row &row : SETTING_ROWS)
    if (strcmp(row.name, name) == 0)
      return std::to_string(row.min) + " to " + std::to_string(row.max);
  for (const path_row &row : PATH_ROWS)
    if (strcmp(row.name, name) == 0)
      return "an absolute path without control characters";
  for (const switch_row &row : SWITCH_ROWS)
    if (strcmp(row.name, name) == 0) return "on or off";
  return "";
}

bool is_daemon_setting(const char *name)
{
  for (const setting_row &row : SETTING_ROWS)
    if (strcmp(row.name, name) == 0) return true;
  for (const path_row &row : PATH_ROWS)
    if (strcmp(row.name, name) == 0) return true;
  for (const switch_row &row : SWITCH_ROWS)
    if (strcmp(row.name, name) == 0) return true;
  return false;
}
