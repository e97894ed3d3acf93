// Limits that hold: rules from limits.toml, each for the programs whose
// executable matches a path or pattern, a row, or everything, and the
// arithmetic that decides whether a request may start. Pure: the ledger,
// the recent activity and the times come in; nothing reads a clock.
//
// Requests per minute and concurrent requests count what the daemon let
// start (the activity table below); tokens per day and cost per day and per
// month count what answers reported (the usage ledger), so a request that
// starts while its window is still under the limit is let through, however
// much it will cost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "usage/ledger.h"

struct limit_rule {
  std::string exe;  // an executable's path or a pattern (fnmatch); "": any
  std::string row;  // a row's name; "": any
  // Bounds; 0 (cost: negative) is none.
  uint64_t requests_per_minute = 0;
  uint64_t concurrent = 0;
  uint64_t tokens_per_day = 0;  // input and output tokens together
  double cost_per_day = -1;     // dollars
  double cost_per_month = -1;
};

struct limit_table {
  std::vector<limit_rule> rules;
};

// Reads limits.toml's text: [[limit]] tables of exe, row and the bounds
// above (whole numbers, dollars for the costs). False with why ("line N:
// ...") for anything else, table untouched. known_row says whether a row
// name exists.
bool read_limits_text(std::string_view text, bool (*known_row)(const char *),
                      limit_table *table, std::string *why);

// ---- recent activity --------------------------------------------------------

// What one executable started on one row lately: requests per second over
// the last minute, and those still running.
struct activity_entry {
  activity_entry *next = nullptr;
  char *exe = nullptr;        // owned; "" when unknown
  const char *row = nullptr;  // borrowed from the provider table
  int64_t second[60] = {};    // the second each slot counts
  uint32_t started[60] = {};  // requests started in that second
  uint32_t in_flight = 0;
};

struct activity_table {
  activity_table() = default;
  ~activity_table();
  activity_table(const activity_table &) = delete;
  activity_table &operator=(const activity_table &) = delete;
  activity_entry *first = nullptr;
};

// The entry of exe and row, made when there is none; null when memory runs
// out.
activity_entry *activity_for(activity_table *table, const char *exe,
                             const char *row);

// A request started at now_s (seconds of a monotonic clock), and one ended.
void note_started(activity_entry *entry, int64_t now_s);
void note_ended(activity_entry *entry);

// ---- the check --------------------------------------------------------------

// The times a check needs: a monotonic second for the minute's window, the
// UTC day and the seconds left in it, and those left in the month.
struct limit_clock {
  int64_t monotonic_s = 0;
  int32_t today = 0;
  int64_t seconds_to_tomorrow = 0;
  int64_t seconds_to_next_month = 0;
};

// The clock of a check at wall_s (seconds since 1970) and monotonic_ms.
limit_clock clock_at(int64_t wall_s, int64_t monotonic_ms);

// A bound of a rule, with what is used of it.
struct limit_use {
  const limit_rule *rule = nullptr;
  const char *bound = "";  // "requests_per_minute", "tokens_per_day", ...
  double limit = 0;
  double used = 0;
  int64_t retry_after_s = 0;  // when enough of the window frees
};

// Whether a request of exe to row may start: true, or false with the first
// bound it would pass in *refused.
bool check_limits(const limit_table &limits, const usage_ledger &ledger,
                  const activity_table &activity, const char *exe,
                  const char *row, const limit_clock &clock,
                  limit_use *refused);

// Every bound of every rule with what is used of it, for velto usage
// --limits.
std::vector<limit_use> limits_in_use(const limit_table &limits,
                                     const usage_ledger &ledger,
                                     const activity_table &activity,
                                     const limit_clock &clock);

// "requests_per_minute 60 for /usr/bin/python3* on openai" into out.
void describe_limit(const limit_use &use, char *out, size_t out_size);
