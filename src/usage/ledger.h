// The usage ledger in memory: per UTC day, executable, provider row and
// model, what was asked and what it cost. No prompt or answer text is ever
// kept. Pure: entries are added and summed here; the lifecycle stores them
// (lifecycle/usage_ledger.*) and the limits read them.
#pragma once

#include <cstddef>
#include <cstdint>

struct usage_counts {
  uint64_t requests = 0;    // chats answered, from a provider or the cache
  uint64_t errors = 0;      // of which the reply was an error
  uint64_t limited = 0;     // refused by a limit, never sent (not requests)
  uint64_t cache_hits = 0;  // of the requests, answered from the cache
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t cached_tokens = 0;
  // Requests whose model had no price: their cost is unknown, not 0.
  uint64_t unpriced = 0;
  double cost = 0;  // dollars, of the priced requests only
};

// Adds more into into, each count held at its largest value.
void add_counts(usage_counts *into, const usage_counts &more);

struct ledger_entry {
  ledger_entry *next = nullptr;  // in its bucket
  ledger_entry *next_dirty = nullptr;
  bool is_dirty = false;  // changed since the store last took it
  int32_t day = 0;
  uint64_t hash = 0;
  // The executable's path ("" when unknown), the row's name and the model:
  // one allocation owned by the entry.
  char *exe = nullptr;
  const char *row = nullptr;
  const char *model = nullptr;
  usage_counts counts;
};

struct usage_ledger {
  usage_ledger() = default;
  ~usage_ledger();
  usage_ledger(const usage_ledger &) = delete;
  usage_ledger &operator=(const usage_ledger &) = delete;

  ledger_entry **buckets = nullptr;
  size_t bucket_count = 0;
  size_t entry_count = 0;
  ledger_entry *dirty = nullptr;  // entries with is_dirty, newest first
};

// The entry of day, exe, row and model, made (with zero counts) when there
// is none; null when memory runs out. The texts are copied.
ledger_entry *ledger_entry_for(usage_ledger *ledger, int32_t day,
                               const char *exe, const char *row,
                               const char *model);

// Adds counts to entry, which the next store then writes.
void ledger_add(usage_ledger *ledger, ledger_entry *entry,
                const usage_counts &counts);

// The store wrote every dirty entry: none is dirty any more.
void ledger_mark_stored(usage_ledger *ledger);

// Forgets every entry of a day before first_day.
void ledger_forget_before(usage_ledger *ledger, int32_t first_day);

// Calls visit for every entry, in no particular order.
template <typename Visit>
void ledger_visit(const usage_ledger &ledger, Visit visit)
{
  for (size_t i = 0; i < ledger.bucket_count; i++)
    for (const ledger_entry *e = ledger.buckets[i]; e != nullptr; e = e->next)
      visit(*e);
}

// How a summary groups the entries.
enum class usage_grouping : unsigned char { exe, row, model, day };

// One line of a summary: the group's name (an executable, a row, a row and
// model, or a day; borrowed from the ledger, or the day written out) and its
// counts.
struct usage_line {
  const char *exe = nullptr;    // by exe
  const char *row = nullptr;    // by row and by model
  const char *model = nullptr;  // by model
  int32_t day = 0;              // by day
  usage_counts counts;
};

// The entries of first_day and later, summed per group, sorted by the
// group's name (days in order): a malloc'd array of *count lines (null
// when there are none). False when memory runs out. The lines borrow the
// ledger's texts: valid until it changes.
bool summarise_ledger(const usage_ledger &ledger, int32_t first_day,
                      usage_grouping by, usage_line **lines, size_t *count);
