// The ledger's table: chained buckets keyed by a hash of day, executable,
// row and model, doubled as it fills. Entries are few (a handful of
// programs and models a day), so a summary sorts a copy of them.
#include "usage/ledger.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

// Holds usage counts in a hash table of chained entries and turns them into sorted, grouped
// summaries. A caller gets an entry from ledger_entry_for and passes it to ledger_add, which sums
// into it and links it on the dirty list; ledger_mark_stored empties that list once the entries
// are written. Growth relinks entries without moving them, so pointers to entries outlive it,
// whereas ledger_forget_before frees entries and leaves pointers to them dangling.
static constexpr size_t FIRST_BUCKETS = 64;

// Compares with the room left before adding, because unsigned addition wraps silently: for a =
// UINT64_MAX - 2 and b = 5 the plain sum would be 2, while this gives UINT64_MAX.
static uint64_t saturating_add(uint64_t a, uint64_t b)
{
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

void add_counts(usage_counts *into, const usage_counts &more)
{
  into->requests = saturating_add(into->requests, more.requests);
  into->errors = saturating_add(into->errors, more.errors);
  into->limited = saturating_add(into->limited, more.limited);
  into->cache_hits = saturating_add(into->cache_hits, more.cache_hits);
  into->input_tokens = saturating_add(into->input_tokens, more.input_tokens);
  into->output_tokens = saturating_add(into->output_tokens, more.output_tokens);
  into->cached_tokens = saturating_add(into->cached_tokens, more.cached_tokens);
  into->unpriced = saturating_add(into->unpriced, more.unpriced);
  into->cost += more.cost;
}

// FNV-1a over the day and the three texts, each ended by its NUL.
static uint64_t key_hash(int32_t day, const char *exe, const char *row,
                         const char *model)
{
  uint64_t hash = 14695981039346656037u;
  auto mix = [&hash](const unsigned char *bytes, size_t len) {
    for (size_t i = 0; i < len; i++) {
      hash ^= bytes[i];
      hash *= 1099511628211u;
    }
  };
  mix(reinterpret_cast<const unsigned char *>(&day), sizeof day);
  // Hashing the NUL as well keeps the borders between texts: "ab" then "c" feeds other bytes than
  // "a" then "bc".
  for (const char *text : {exe, row, model})
    mix(reinterpret_cast<const unsigned char *>(text), strlen(text) + 1);
  return hash;
}

// exe is the start of the one malloc'd block that also holds row and model, so this free releases
// all three; row and model must not be freed on their own.
static void free_entry(ledger_entry *entry)
{
  free(entry->exe);
  delete entry;
}

usage_ledger::~usage_ledger()
{
  for (size_t i = 0; i < bucket_count; i++) {
    ledger_entry *e = buckets[i];
    while (e != nullptr) {
      ledger_entry *next = e->next;
      free_entry(e);
      e = next;
    }
  }
  free(buckets);
}

// Twice the buckets (the first ones when there are none); false when memory
// runs out, the table unchanged.
static bool grow(usage_ledger *ledger)
{
  const size_t count =
      ledger->bucket_count == 0 ? FIRST_BUCKETS : ledger->bucket_count * 2;
  // calloc's zeroed slots serve as empty chains. Nothing in the ledger has been touched yet, so a
  // failure leaves the old buckets in use.
  auto **buckets =
      static_cast<ledger_entry **>(calloc(count, sizeof(ledger_entry *)));
  if (buckets == nullptr) return false;
  for (size_t i = 0; i < ledger->bucket_count; i++) {
    ledger_entry *e = ledger->buckets[i];
    while (e != nullptr) {
      ledger_entry *next = e->next;
      // The stored hash spares hashing the texts again, but the bucket must be worked out anew:
      // going from 64 to 128 buckets, hash 200 moves from bucket 8 to bucket 72.
      ledger_entry **slot = &buckets[e->hash % count];
      e->next = *slot;
      *slot = e;
      e = next;
    }
  }
  free(ledger->buckets);
  ledger->buckets = buckets;
  ledger->bucket_count = count;
  return true;
}

static ledger_entry *new_entry(int32_t day, const char *exe, const char *row,
                               const char *model, uint64_t hash)
{
  const size_t exe_len = strlen(exe) + 1;
  const size_t row_len = strlen(row) + 1;
  const size_t model_len = strlen(model) + 1;
  // One block for the three texts with their NULs: "/a", "r" and "m" take 3 + 2 + 2 = 7 bytes,
  // with row at offset 3 and model at 5.
  auto *texts = static_cast<char *>(malloc(exe_len + row_len + model_len));
  if (texts == nullptr) return nullptr;
  auto *entry = new (std::nothrow) ledger_entry;
  if (entry == nullptr) {
    free(texts);
    return nullptr;
  }
  memcpy(texts, exe, exe_len);
  memcpy(texts + exe_len, row, row_len);
  memcpy(texts + exe_len + row_len, model, model_len);
  entry->exe = texts;
  entry->row = texts + exe_len;
  entry->model = texts + exe_len + row_len;
  entry->day = day;
  entry->hash = hash;
  return entry;
}

ledger_entry *ledger_entry_for(usage_ledger *ledger, int32_t day,
                               const char *exe, const char *row,
                               const char *model)
{
  const uint64_t hash = key_hash(day, exe, row, model);
  // A new ledger has no buckets, and a remainder by zero must not be taken.
  if (ledger->bucket_count > 0) {
    // The hash is compared first as the cheap test; day and texts still have to agree, since
    // different keys can share a hash.
    for (ledger_entry *e = ledger->buckets[hash % ledger->bucket_count];
         e != nullptr; e = e->next)
      if (e->hash == hash && e->day == day && strcmp(e->exe, exe) == 0 &&
          strcmp(e->row, row) == 0 && strcmp(e->model, model) == 0)
        return e;
  }
  // Grows once there are as many entries as buckets. If that fails, the entry still goes into the
  // existing table with longer chains; only a ledger without buckets has to give up. This comes
  // before the slot is chosen, because growing changes the bucket count.
  if (ledger->entry_count >= ledger->bucket_count && !grow(ledger) &&
      ledger->bucket_count == 0)
    return nullptr;
  ledger_entry *entry = new_entry(day, exe, row, model, hash);
  if (entry == nullptr) return nullptr;
  ledger_entry **slot = &ledger->buckets[hash % ledger->bucket_count];
  entry->next = *slot;
  *slot = entry;
  ledger->entry_count++;
  return entry;
}

void ledger_add(usage_ledger *ledger, ledger_entry *entry,
                const usage_counts &counts)
{
  add_counts(&entry->counts, counts);
  // An entry already on the list must not be linked twice: overwriting its next_dirty would lose
  // other entries or close the list into a loop.
  if (entry->is_dirty) return;
  entry->is_dirty = true;
  entry->next_dirty = ledger->dirty;
  ledger->dirty = entry;
}

void ledger_mark_stored(usage_ledger *ledger)
{
  for (ledger_entry *e = ledger->dirty; e != nullptr;) {
    ledger_entry *next = e->next_dirty;
    e->is_dirty = false;
    e->next_dirty = nullptr;
    e = next;
  }
  ledger->dirty = nullptr;
}

void ledger_forget_before(usage_ledger *ledger, int32_t first_day)
{
  // Dropped first, because the list may run through entries freed below.
  ledger->dirty = nullptr;
  for (size_t i = 0; i < ledger->bucket_count; i++) {
    // link is the pointer that leads to the current entry, be it the bucket's head or the previous
    // entry's next, so removing the first entry needs no case of its own. After a removal it stays
    // put, as it already leads to the following entry.
    ledger_entry **link = &ledger->buckets[i];
    while (*link != nullptr) {
      ledger_entry *e = *link;
      if (e->day < first_day) {
        *link = e->next;
        free_entry(e);
        ledger->entry_count--;
        continue;
      }
      // The dirty list is made anew from the entries kept.
      if (e->is_dirty) {
        e->next_dirty = ledger->dirty;
        ledger->dirty = e;
      }
      link = &e->next;
    }
  }
}

// ---- summaries --------------------------------------------------------------

static int compare_texts(const char *a, const char *b)
{
  // A line leaves the texts its grouping does not use at null, which strcmp must not be given.
  return strcmp(a != nullptr ? a : "", b != nullptr ? b : "");
}

// Both the sort order and the test for one group: members a grouping leaves unset are equal in all
// its lines, so only the group's own name decides.
static int compare_lines(const usage_line &a, const usage_line &b)
{
  if (a.day != b.day) return a.day < b.day ? -1 : 1;
  if (const int c = compare_texts(a.exe, b.exe); c != 0) return c;
  if (const int c = compare_texts(a.row, b.row); c != 0) return c;
  return compare_texts(a.model, b.model);
}

static usage_line line_of(const ledger_entry &entry, usage_grouping by)
{
  usage_line line;
  switch (by) {
    case usage_grouping::exe:
      line.exe = entry.exe;
      break;
    case usage_grouping::row:
      line.row = entry.row;
      break;
    // The row goes along, so that the same model name on two rows stays two groups.
    case usage_grouping::model:
      line.row = entry.row;
      line.model = entry.model;
      break;
    case usage_grouping::day:
      line.day = entry.day;
      break;
  }
  line.counts = entry.counts;
  return line;
}

bool summarise_ledger(const usage_ledger &ledger, int32_t first_day,
                      usage_grouping by, usage_line **lines, size_t *count)
{
  *lines = nullptr;
  *count = 0;
  if (ledger.entry_count == 0) return true;
  // Room for every entry, as the number that pass first_day is not known yet.
  auto *all = static_cast<usage_line *>(
      malloc(ledger.entry_count * sizeof(usage_line)));
  if (all == nullptr) return false;
  size_t taken = 0;
  ledger_visit(ledger, [&](const ledger_entry &e) {
    if (e.day >= first_day) all[taken++] = line_of(e, by);
  });
  // Brings the lines of one group next to each other, which the merging below relies on.
  qsort(all, taken, sizeof(usage_line), [](const void *a, const void *b) {
    return compare_lines(*static_cast<const usage_line *>(a),
                         *static_cast<const usage_line *>(b));
  });
  // Neighbours of one group are summed into its first line.
  size_t kept = 0;
  for (size_t i = 0; i < taken; i++) {
    // Sorted lines a, a, b with 2, 3 and 1 requests become a with 5 and b with 1. kept never runs
    // ahead of i, so no unread line is overwritten.
    if (kept > 0 && compare_lines(all[kept - 1], all[i]) == 0) {
      add_counts(&all[kept - 1].counts, all[i].counts);
      continue;
    }
    all[kept++] = all[i];
  }
  if (kept == 0) {
    free(all);
    return true;
  }
  *lines = all;
  *count = kept;
  return true;
}
