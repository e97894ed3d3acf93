// The limits' reader (toml++) and their arithmetic.
#include "usage/limits.h"

#include <fnmatch.h>
#include <toml++/toml.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "usage/calendar.h"

// Reads limit rules from TOML, records what each executable recently started on each row, and
// measures the rules against that record and the usage ledger. check_limits and limits_in_use
// share measure_rule, which hands each bound's use to a callback: the check stops at the first
// bound reached, the listing runs through them all. The check records nothing itself, so the
// caller has to report starts and ends through note_started and note_ended for the next check to
// count them.
static constexpr int64_t WINDOW_S = 60;

// ---- reading ----------------------------------------------------------------

static std::string at_line(const toml::source_region &where,
                           const std::string &what)
{
  return "line " + std::to_string(where.begin.line) + ": " + what;
}

// value_exact takes only a TOML integer, so 5.0 is refused. So is 0, which in a limit_rule stands
// for no bound and would otherwise lift the limit without a word.
static bool read_whole(const toml::node &node, const std::string &key,
                       uint64_t *value, std::string *why)
{
  const std::optional<int64_t> number = node.value_exact<int64_t>();
  if (!number || *number < 1) {
    *why = at_line(node.source(), key + " must be a whole number from 1");
    return false;
  }
  *value = static_cast<uint64_t>(*number);
  return true;
}

static bool read_dollars(const toml::node &node, const std::string &key,
                         double *value, std::string *why)
{
  const std::optional<double> number = node.value<double>();
  // Written as !(x >= 0) so that NaN fails too, which x < 0 would let through. Zero is accepted
  // and is a real bound: a use of 0 already reaches it, so such a rule refuses every request it
  // matches.
  if (!number || !(*number >= 0) || !std::isfinite(*number)) {
    *why = at_line(node.source(), key + " must be dollars, not negative");
    return false;
  }
  *value = *number;
  return true;
}

static bool read_text(const toml::node &node, const std::string &key,
                      std::string *value, std::string *why)
{
  const std::optional<std::string> text = node.value<std::string>();
  // An empty exe or row means any in a limit_rule, so an empty string in the text is refused
  // instead of widening the rule to everything.
  if (!text || text->empty()) {
    *why = at_line(node.source(), key + " must be a non-empty string");
    return false;
  }
  *value = *text;
  return true;
}

static bool read_rule(const toml::table &fields,
                      bool (*known_row)(const char *), limit_rule *rule,
                      std::string *why)
{
  bool has_bound = false;
  for (const auto &[name, node] : fields) {
    const std::string key(name.str());
    // Stays false for an unknown member, so each path that leaves it false has to have written
    // why.
    bool read = false;
    if (key == "exe") {
      read = read_text(node, key, &rule->exe, why);
    } else if (key == "row") {
      read = read_text(node, key, &rule->row, why);
      if (read && !known_row(rule->row.c_str())) {
        *why = at_line(node.source(), "no row is named " + rule->row);
        read = false;
      }
    } else if (key == "requests_per_minute") {
      read = read_whole(node, key, &rule->requests_per_minute, why);
    } else if (key == "concurrent") {
      read = read_whole(node, key, &rule->concurrent, why);
    } else if (key == "tokens_per_day") {
      read = read_whole(node, key, &rule->tokens_per_day, why);
    } else if (key == "cost_per_day") {
      read = read_dollars(node, key, &rule->cost_per_day, why);
    } else if (key == "cost_per_month") {
      read = read_dollars(node, key, &rule->cost_per_month, why);
    } else {
      *why = at_line(node.source(), "unknown member " + key);
    }
    if (!read) return false;
    // Only known members get this far, so whatever is not exe or row is a bound. A new member that
    // merely selects requests has to be excluded here too.
    has_bound = has_bound || (key != "exe" && key != "row");
  }
  if (!has_bound) {
    *why = at_line(fields.source(),
                   "a limit needs a bound (requests_per_minute, "
                   "concurrent, tokens_per_day, cost_per_day "
                   "or cost_per_month)");
    return false;
  }
  return true;
}

bool read_limits_text(std::string_view text, bool (*known_row)(const char *),
                      limit_table *table, std::string *why)
{
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    *why = at_line(parsed.error().source(),
                   std::string(parsed.error().description()));
    return false;
  }
  // Rules gather here and replace the caller's table only at the end, so a bad tenth rule does not
  // leave nine new ones in force. A text without any limit is valid and gives an empty table.
  limit_table read;
  for (const auto &[name, node] : parsed.table()) {
    // as_array gives null for anything but an array, so a single [limit] table is refused as well.
    // The test for an array of tables is what lets entry.as_table() be dereferenced below.
    const toml::array *limits = node.as_array();
    if (name.str() != "limit" || limits == nullptr ||
        !limits->is_array_of_tables()) {
      *why = at_line(node.source(), "only [[limit]] tables belong here, not " +
                                        std::string(name.str()));
      return false;
    }
    for (const toml::node &entry : *limits) {
      limit_rule rule;
      if (!read_rule(*entry.as_table(), known_row, &rule, why)) return false;
      read.rules.push_back(std::move(rule));
    }
  }
  *table = std::move(read);
  return true;
}

// ---- activity ---------------------------------------------------------------

activity_table::~activity_table()
{
  while (first != nullptr) {
    activity_entry *next = first->next;
    // Only exe is freed; row is borrowed.
    free(first->exe);
    delete first;
    first = next;
  }
}

// exe is compared by text and copied, but row is compared by address and kept as given. Callers
// must therefore pass the same pointer for the same row each time, and it must stay valid as long
// as the table, since rule_matches reads its text later.
activity_entry *activity_for(activity_table *table, const char *exe,
                             const char *row)
{
  for (activity_entry *e = table->first; e != nullptr; e = e->next)
    if (e->row == row && strcmp(e->exe, exe) == 0) return e;
  auto *entry = new (std::nothrow) activity_entry;
  if (entry == nullptr) return nullptr;
  entry->exe = strdup(exe);
  if (entry->exe == nullptr) {
    delete entry;
    return nullptr;
  }
  entry->row = row;
  entry->next = table->first;
  table->first = entry;
  return entry;
}

void note_started(activity_entry *entry, int64_t now_s)
{
  // Each slot serves every sixtieth second: 65 and 125 both fall on slot 5, so a slot stamped with
  // another second is restarted at 0 before counting. now_s must not be negative, as its remainder
  // would become a huge index, and WINDOW_S must match the length of the entry's arrays.
  const auto slot = static_cast<size_t>(now_s % WINDOW_S);
  if (entry->second[slot] != now_s) {
    entry->second[slot] = now_s;
    entry->started[slot] = 0;
  }
  entry->started[slot]++;
  entry->in_flight++;
}

void note_ended(activity_entry *entry)
{
  // An end without a start leaves 0; the unsigned count would otherwise wrap to a huge number and
  // block concurrent limits.
  if (entry->in_flight > 0) entry->in_flight--;
}

// ---- the check --------------------------------------------------------------

static bool rule_matches(const limit_rule &rule, const char *exe,
                         const char *row)
{
  // Compares texts, so it works for the ledger's own copy of a row name as well as for the
  // borrowed pointer in an activity entry.
  if (!rule.row.empty() && rule.row != row) return false;
  return rule.exe.empty() || fnmatch(rule.exe.c_str(), exe, 0) == 0;
}

// The requests a rule's programs started in the minute up to now, per
// second of age (started[0]: this second), and their sum.
static uint64_t started_in_window(const limit_rule &rule,
                                  const activity_table &activity, int64_t now_s,
                                  uint64_t *by_age)
{
  uint64_t sum = 0;
  for (const activity_entry *e = activity.first; e != nullptr; e = e->next) {
    if (!rule_matches(rule, e->exe, e->row)) continue;
    for (size_t slot = 0; slot < WINDOW_S; slot++) {
      // Slots are not cleared as time passes, so old ones are skipped by age: at second 125 a slot
      // stamped 66 has age 59 and counts, one stamped 65 has age 60 and does not. The same test
      // keeps age a valid index into by_age.
      const int64_t age = now_s - e->second[slot];
      if (e->started[slot] == 0 || age < 0 || age >= WINDOW_S) continue;
      by_age[age] += e->started[slot];
      sum += e->started[slot];
    }
  }
  return sum;
}

// Seconds until fewer than limit of the window's requests are left: the
// oldest go first.
static int64_t window_frees_in(const uint64_t *by_age, uint64_t used,
                               uint64_t limit)
{
  // Takes requests away from the oldest second on. With limit 3, two requests of age 10 and one of
  // age 50, used falls from 3 to 2 at age 50, so the answer is 10 seconds. used must be the sum of
  // by_age, or the subtraction could wrap.
  for (int64_t age = WINDOW_S - 1; age >= 0; age--) {
    used -= by_age[age];
    if (used < limit) return WINDOW_S - age;
  }
  return WINDOW_S;
}

// A rule pools all it matches: with no exe and concurrent 4, two programs running two requests
// each use it up for every other program. The window and ledger sums are shared in the same way.
static uint64_t in_flight(const limit_rule &rule,
                          const activity_table &activity)
{
  uint64_t sum = 0;
  for (const activity_entry *e = activity.first; e != nullptr; e = e->next)
    if (rule_matches(rule, e->exe, e->row)) sum += e->in_flight;
  return sum;
}

// What the ledger holds for a rule's programs from first_day on.
static usage_counts spent_since(const limit_rule &rule,
                                const usage_ledger &ledger, int32_t first_day)
{
  usage_counts sum;
  ledger_visit(ledger, [&](const ledger_entry &e) {
    if (e.day >= first_day && rule_matches(rule, e.exe, e.row))
      add_counts(&sum, e.counts);
  });
  return sum;
}

// Every bound of rule with its use, in a fixed order, handed to take; stops
// when take returns true. Allocates nothing, as a check runs for every
// request.
template <typename Take>
static bool measure_rule(const limit_rule &rule, const usage_ledger &ledger,
                         const activity_table &activity,
                         const limit_clock &clock, Take take)
{
  if (rule.requests_per_minute > 0) {
    // Must start at zero, since started_in_window only adds to it.
    uint64_t by_age[WINDOW_S] = {};
    const uint64_t used =
        started_in_window(rule, activity, clock.monotonic_s, by_age);
    const auto limit = rule.requests_per_minute;
    if (take(limit_use{
            &rule, "requests_per_minute", static_cast<double>(limit),
            static_cast<double>(used),
            used >= limit ? window_frees_in(by_age, used, limit) : 0}))
      return true;
  }
  // A running request ends when its answer does: a second is a guess at it.
  if (rule.concurrent > 0 &&
      take(limit_use{&rule, "concurrent", static_cast<double>(rule.concurrent),
                     static_cast<double>(in_flight(rule, activity)), 1}))
    return true;
  // One walk of the ledger serves both daily bounds, and none is made when neither is set. Costs
  // are tested with >= 0 because 0 dollars is a bound and only a negative value means none.
  if (rule.tokens_per_day > 0 || rule.cost_per_day >= 0) {
    const usage_counts today = spent_since(rule, ledger, clock.today);
    if (rule.tokens_per_day > 0 &&
        take(limit_use{
            &rule, "tokens_per_day", static_cast<double>(rule.tokens_per_day),
            static_cast<double>(today.input_tokens + today.output_tokens),
            clock.seconds_to_tomorrow}))
      return true;
    if (rule.cost_per_day >= 0 &&
        take(limit_use{&rule, "cost_per_day", rule.cost_per_day, today.cost,
                       clock.seconds_to_tomorrow}))
      return true;
  }
  if (rule.cost_per_month >= 0) {
    const usage_counts month =
        spent_since(rule, ledger, month_start(clock.today));
    return take(limit_use{&rule, "cost_per_month", rule.cost_per_month,
                          month.cost, clock.seconds_to_next_month});
  }
  return false;
}

limit_clock clock_at(int64_t wall_s, int64_t monotonic_ms)
{
  constexpr int64_t DAY_S = 86400;
  limit_clock clock;
  clock.monotonic_s = monotonic_ms / 1000;
  clock.today = utc_day(wall_s);
  // Widened before multiplying, as from day 24856 on the product no longer fits 32 bits. At wall_s
  // 86500 today is 1, so 2 * 86400 - 86500 = 86300 seconds are left; exactly at midnight it is the
  // full 86400.
  clock.seconds_to_tomorrow = (int64_t{clock.today} + 1) * DAY_S - wall_s;
  clock.seconds_to_next_month =
      int64_t{next_month_start(clock.today)} * DAY_S - wall_s;
  return clock;
}

bool check_limits(const limit_table &limits, const usage_ledger &ledger,
                  const activity_table &activity, const char *exe,
                  const char *row, const limit_clock &clock, limit_use *refused)
{
  // Every matching rule has to admit the request; when several would refuse it, the earliest in
  // the table is the one reported. Without a matching rule the request may start.
  for (const limit_rule &rule : limits.rules) {
    if (!rule_matches(rule, exe, row)) continue;
    const bool passed =
        measure_rule(rule, ledger, activity, clock, [&](const limit_use &use) {
          // Reaching the limit already refuses, because used does not include the request being
          // checked: with concurrent 4 and four running, a fifth is turned away.
          if (use.used < use.limit) return false;
          *refused = use;
          return true;
        });
    if (passed) return false;
  }
  return true;
}

std::vector<limit_use> limits_in_use(const limit_table &limits,
                                     const usage_ledger &ledger,
                                     const activity_table &activity,
                                     const limit_clock &clock)
{
  // Each use points at its rule inside limits, so the result must not be kept past a change to
  // that table.
  std::vector<limit_use> uses;
  for (const limit_rule &rule : limits.rules)
    measure_rule(rule, ledger, activity, clock, [&](const limit_use &use) {
      uses.push_back(use);
      // Returning false keeps measure_rule going, so bounds that are already reached do not hide
      // the ones after them.
      return false;
    });
  return uses;
}

void describe_limit(const limit_use &use, char *out, size_t out_size)
{
  // The bound's name picks the format: cost_per_day with 2.5 prints as "$2.50", a count as a whole
  // number. A new dollar bound in measure_rule therefore needs a name that begins with "cost".
  const bool is_cost = strncmp(use.bound, "cost", 4) == 0;
  char amount[48];
  if (is_cost)
    snprintf(amount, sizeof amount, "$%.2f", use.limit);
  else
    snprintf(amount, sizeof amount, "%.0f", use.limit);
  snprintf(out, out_size, "%s %s for %s on %s", use.bound, amount,
           use.rule->exe.empty() ? "every program" : use.rule->exe.c_str(),
           use.rule->row.empty() ? "every row" : use.rule->row.c_str());
}
