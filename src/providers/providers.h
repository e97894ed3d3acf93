// The built-in provider table: every upstream service the program knows.
// Hosts and default models are deployment settings (VELTOD_<NAME>_HOST,
// VELTOD_<NAME>_MODEL), applied once at start-up; after that these rows are
// constant. The rows the daemon serves are these and the user's own, in the
// table in force (providers/row_table.h), which every lookup goes through.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "providers/provider_entry.h"

inline constexpr size_t PROVIDER_COUNT = 13;

// 13 rows and an all-empty terminator; row 0 is the "velto" backend. Holds
// the default hosts until configure_provider_hosts runs.
extern const provider_entry *const provider_table;

// The "velto" backend's command endpoint ("/api/command" on row 0's host, so
// it changes with the host settings).
const char *velto_command_url();

// True when value is a usable URL authority: host or host:port, IPv6 in
// brackets; nothing else.
bool is_valid_host_setting(std::string_view value);

// Reads every VELTOD_<NAME>_HOST through lookup (getenv in the daemon) and
// rebuilds the URLs. On an invalid value returns false and names the
// offending variable and value through bad_name/bad_value (borrowed).
using env_lookup_fn = const char *(*)(const char *name);
bool configure_provider_hosts(env_lookup_fn lookup, const char **bad_name,
                              const char **bad_value);

// True when value may name a default model: not empty, no control
// character.
bool is_valid_model_setting(std::string_view value);

// Reads every VELTOD_<NAME>_MODEL through lookup; a set one replaces the
// row's default model, an unset one restores the built-in default. On an
// invalid value returns false, changes nothing, and names the variable and
// value as configure_provider_hosts does.
bool configure_provider_models(env_lookup_fn lookup, const char **bad_name,
                               const char **bad_value);

// A row's default fallback: the row that takes its requests when its own
// attempts end in a failure that may pass elsewhere.
struct row_fallback {
  const provider_entry *row = nullptr;  // null: none
  const char *model = nullptr;          // null: that row's default model
};

// Reads every VELTOD_<NAME>_FALLBACK ("row" or "row:model", another row of
// the table in force) through lookup, and again whenever a new table is put
// in force (lookup is kept; the values stay borrowed). On an invalid value
// returns false, changes nothing, and names the variable and value as
// configure_provider_hosts does.
bool configure_provider_fallbacks(env_lookup_fn lookup, const char **bad_name,
                                  const char **bad_value);

// The default fallbacks of the table in force, indexed by row slot
// (ROW_SLOTS entries).
const row_fallback *provider_fallbacks();

// True when name is one of the VELTOD_<NAME>_HOST, VELTOD_<NAME>_MODEL or
// VELTOD_<NAME>_FALLBACK settings (of a row in force, for the last).
bool is_provider_setting(const char *name);

// What the VELTOD_<NAME>_HOST, _MODEL or _FALLBACK setting name allows, in
// words for an error message; empty when name is none of them.
std::string provider_setting_allowed(const char *name);

// Built-in row whose name equals name exactly, or null.
const provider_entry *find_builtin_row(std::string_view name);

// Row of the table in force whose name equals name exactly, or null.
const provider_entry *find_provider(std::string_view name);
