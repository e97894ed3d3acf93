// The ledger's file: SQLite in WAL mode with synchronous=NORMAL, so a batch
// is one append to the log with no wait for the disk to confirm it (a crash
// may lose the last second, never the file). The batch runs from a deadline
// in the loop, armed when the first change of a batch comes.
//
// Owns the ledger, its database handle and the batch deadline.
#include "lifecycle/usage_ledger.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/file_checks.h"
#include "common/report.h"
#include "common/settings.h"
#include "common/wall_clock.h"
#include "loop/deadlines.h"
#include "usage/calendar.h"

// How long a change waits for the batch that writes it.
static constexpr int64_t BATCH_DELAY_MS = 1000;

// The thirteen columns stand in the order of UPSERT's parameters ?1 to ?13, since its INSERT names
// no columns; change both together. CREATE TABLE IF NOT EXISTS leaves a table already in the file
// as it is, so a column added here does not reach an existing ledger. Days are compared as text,
// so the form format_day writes has to sort in date order.
static const char SCHEMA[] =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS usage("
    " day TEXT NOT NULL, exe TEXT NOT NULL, row TEXT NOT NULL,"
    " model TEXT NOT NULL, requests INTEGER NOT NULL, errors INTEGER NOT NULL,"
    " limited INTEGER NOT NULL, cache_hits INTEGER NOT NULL,"
    " input_tokens INTEGER NOT NULL, output_tokens INTEGER NOT NULL,"
    " cached_tokens INTEGER NOT NULL, unpriced INTEGER NOT NULL,"
    " cost REAL NOT NULL, PRIMARY KEY(day, exe, row, model)) WITHOUT ROWID;";

// A conflicting row is overwritten, not added to: memory holds the whole day's totals, those of
// earlier runs loaded at opening. Writing an entry twice therefore counts nothing twice.
static const char UPSERT[] =
    "INSERT INTO usage VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)"
    " ON CONFLICT(day, exe, row, model) DO UPDATE SET"
    " requests=?5, errors=?6, limited=?7, cache_hits=?8, input_tokens=?9,"
    " output_tokens=?10, cached_tokens=?11, unpriced=?12, cost=?13";

// The database is opened with SQLITE_OPEN_NOMUTEX and nothing here locks, so all of this belongs
// to one thread at a time.
static struct {
  usage_ledger entries;
  sqlite3 *db = nullptr;
  sqlite3_stmt *upsert = nullptr;
  deadline batch{};
  // Raised by forget_old_days and not lowered there, so a clock set back brings no second
  // clean-up.
  int32_t first_day_kept = 0;  // entries before it are forgotten
  bool is_failing = false;     // the last batch failed (warned once)
} ledger;

// The first day a ledger of today keeps: VELTOD_USAGE_DAYS days, counting
// today; in memory only, the month so far, which the limits read.
static int32_t first_day_to_keep(int32_t today)
{
  // With usage_days at 0 the month's start is the limit for a ledger with a file too.
  if (ledger.db == nullptr || settings.usage_days == 0)
    return month_start(today);
  // Today is one of the days, hence the + 1: with 30 days and today 20000 the first day is 19971,
  // and 19971 to 20000 is 30 days.
  return today - static_cast<int32_t>(settings.usage_days) + 1;
}

// Gives 0 when the clock cannot be read. forget_old_days then computes a first day no later than
// the one in force and drops nothing.
int32_t usage_today()
{
  timeval now{};
  if (wall_clock_now(&now) != 0) return 0;
  return utc_day(now.tv_sec);
}

// The live ledger, not a snapshot: later records and batches change what the reference shows.
const usage_ledger &current_usage() { return ledger.entries; }

// ---- the file ---------------------------------------------------------------

// Makes the folders of path after its first base_len bytes that do not
// exist yet, private to the user.
static bool make_parent_folders(const char *path, size_t base_len, char *why,
                                size_t why_size)
{
  char folder[PATH_MAX];
  snprintf(folder, sizeof folder, "%s", path);
  if (base_len >= strlen(folder)) return true;
  // Each slash is cut to a terminator in turn, so folders are made from the outermost in. With a
  // base of "/home/u" (7 bytes), "/home/u/a/b/file" makes "/home/u/a", then "/home/u/a/b"; the
  // search starts past the slash that ends the base, and the last name, the file's, is never made.
  for (char *slash = strchr(folder + base_len + 1, '/'); slash != nullptr;
       slash = strchr(slash + 1, '/')) {
    *slash = '\0';
    // A folder already there is kept with the mode it has; 0700 applies to new ones only.
    if (mkdir(folder, 0700) != 0 && errno != EEXIST) {
      snprintf(why, why_size, "cannot make %s: %s", folder, strerror(errno));
      return false;
    }
    *slash = '/';
  }
  return true;
}

// Creates the file when there is none (0600) and checks what is there: no
// symbolic link is followed, and only a private file of the daemon's user
// is taken.
static bool check_ledger_file(const char *path, size_t base_len, char *why,
                              size_t why_size)
{
  if (!make_parent_folders(path, base_len, why, why_size)) return false;
  // Creating the file here fixes its mode at 0600; SQLite is later given no create flag and takes
  // the empty file as a new database. O_NOFOLLOW covers the last name of the path only, and fails
  // with ELOOP on a link.
  const int fd = open(
      path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
      0600);
  if (fd < 0) {
    snprintf(why, why_size, "cannot open %s: %s", path,
             errno == ELOOP ? "it is a symbolic link" : strerror(errno));
    return false;
  }
  constexpr file_rules LEDGER_RULES = {
      .is_own_only = true,
      .forbidden_modes = S_IRWXG | S_IRWXO,
      .forbidden_words = "have no access",
      .mend = "chmod 600",
  };
  const bool is_private =
      check_open_file(fd, path, LEDGER_RULES, why, why_size);
  // Closed before SQLite opens the same file: closing any descriptor of a file drops the process's
  // POSIX locks on it, which SQLite relies on.
  close(fd);
  return is_private;
}

// Undoes a partial opening and returns false for the caller to pass on. The message is copied
// first because it belongs to the handle, and the statement goes before the handle because
// sqlite3_close refuses while one is left. With db null again, the other functions take their
// memory-only paths.
static bool sqlite_failed(const char *what, char *why, size_t why_size)
{
  snprintf(why, why_size, "%s: %s", what,
           ledger.db != nullptr ? sqlite3_errmsg(ledger.db) : "out of memory");
  sqlite3_finalize(ledger.upsert);
  ledger.upsert = nullptr;
  sqlite3_close(ledger.db);
  ledger.db = nullptr;
  return false;
}

// Counts are unsigned in memory and signed in the file: a negative value, -5 say, reads as 0
// instead of a huge count. NULL reads as 0 as well.
static uint64_t column_count(sqlite3_stmt *row, int column)
{
  const sqlite3_int64 value = sqlite3_column_int64(row, column);
  return value > 0 ? static_cast<uint64_t>(value) : 0;
}

// Reads the days kept into memory.
static bool load_entries(int32_t first_day)
{
  char first[11];
  if (!format_day(first_day, first)) return true;
  sqlite3_stmt *select = nullptr;
  if (sqlite3_prepare_v2(ledger.db,
                         "SELECT day, exe, row, model, requests, errors,"
                         " limited, cache_hits, input_tokens, output_tokens,"
                         " cached_tokens, unpriced, cost FROM usage"
                         " WHERE day >= ?1",
                         -1, &select, nullptr) != SQLITE_OK)
    return false;
  sqlite3_bind_text(select, 1, first, -1, SQLITE_STATIC);
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(select)) == SQLITE_ROW) {
    int32_t day = 0;
    const auto *day_text =
        reinterpret_cast<const char *>(sqlite3_column_text(select, 0));
    const auto *exe =
        reinterpret_cast<const char *>(sqlite3_column_text(select, 1));
    const auto *row =
        reinterpret_cast<const char *>(sqlite3_column_text(select, 2));
    const auto *model =
        reinterpret_cast<const char *>(sqlite3_column_text(select, 3));
    // A row with a missing key or an unreadable day is passed over, so one bad row does not keep
    // the ledger from opening. The texts are SQLite's and last only until the next step.
    if (day_text == nullptr || exe == nullptr || row == nullptr ||
        model == nullptr || !parse_day(day_text, &day))
      continue;
    ledger_entry *entry =
        ledger_entry_for(&ledger.entries, day, exe, row, model);
    // Leaves step at SQLITE_ROW, so the function returns false and opening fails rather than going
    // on with part of the totals, which later batches would write over the full ones.
    if (entry == nullptr) break;
    usage_counts &counts = entry->counts;
    counts.requests = column_count(select, 4);
    counts.errors = column_count(select, 5);
    counts.limited = column_count(select, 6);
    counts.cache_hits = column_count(select, 7);
    counts.input_tokens = column_count(select, 8);
    counts.output_tokens = column_count(select, 9);
    counts.cached_tokens = column_count(select, 10);
    counts.unpriced = column_count(select, 11);
    counts.cost = sqlite3_column_double(select, 12);
  }
  sqlite3_finalize(select);
  return step == SQLITE_DONE;
}

// Drops the days no longer kept, from the file and from memory.
static void forget_old_days(int32_t today)
{
  const int32_t first_day = first_day_to_keep(today);
  // Runs with each batch, but does its work only when the first day has moved on, about once a
  // day.
  if (first_day <= ledger.first_day_kept) return;
  ledger.first_day_kept = first_day;
  ledger_forget_before(&ledger.entries, first_day);
  char first[11];
  if (ledger.db == nullptr || !format_day(first_day, first)) return;
  sqlite3_stmt *remove = nullptr;
  if (sqlite3_prepare_v2(ledger.db, "DELETE FROM usage WHERE day < ?1", -1,
                         &remove, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(remove, 1, first, -1, SQLITE_STATIC);
    sqlite3_step(remove);
  }
  sqlite3_finalize(remove);
}

static void on_batch_due(deadline *);

bool open_usage_ledger(const char *path, size_t base_len, char *why,
                       size_t why_size)
{
  // Set before the path is looked at, since record_usage arms the batch for a ledger in memory
  // only too.
  ledger.batch.on_due = on_batch_due;
  const int32_t today = usage_today();
  if (path == nullptr) {
    ledger.first_day_kept = first_day_to_keep(today);
    return true;
  }
  if (!check_ledger_file(path, base_len, why, why_size)) return false;
  if (sqlite3_open_v2(
          path, &ledger.db,
          SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
          nullptr) != SQLITE_OK)
    return sqlite_failed(path, why, why_size);
  // Another process holding the file (a copy being taken) makes a batch
  // wait for the next one, never the loop.
  sqlite3_busy_timeout(ledger.db, 0);
  // The schema has to run first: preparing UPSERT fails while the table does not exist.
  if (sqlite3_exec(ledger.db, SCHEMA, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v3(ledger.db, UPSERT, -1, SQLITE_PREPARE_PERSISTENT,
                         &ledger.upsert, nullptr) != SQLITE_OK)
    return sqlite_failed(path, why, why_size);
  const int32_t first_day = first_day_to_keep(today);
  // Only the days kept are loaded. first_day_kept is still 0 at a first opening, so the
  // forget_old_days call after it deletes from the file the days that expired while the daemon was
  // down.
  if (!load_entries(first_day)) return sqlite_failed(path, why, why_size);
  forget_old_days(today);
  return true;
}

// ---- batches ----------------------------------------------------------------

// Microseconds on CLOCK_MONOTONIC: what a batch took, for the debug line.
static int64_t monotonic_us()
{
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

static bool write_entry(const ledger_entry &entry)
{
  char day[11];
  // Counts as written: a failure here would roll back every batch holding this entry.
  if (!format_day(entry.day, day)) return true;  // no such day to keep
  sqlite3_stmt *s = ledger.upsert;
  const usage_counts &counts = entry.counts;
  // SQLite integers are signed 64-bit. A count above INT64_MAX is held at that value; a plain cast
  // would make it negative, and column_count would read it back as 0.
  auto count = [](uint64_t value) {
    return static_cast<sqlite3_int64>(value > INT64_MAX ? INT64_MAX : value);
  };
  // A statement that has been stepped takes new bindings only after a reset. SQLITE_STATIC makes
  // no copies, so day and the entry's texts must last until the step; the pointer to day left
  // behind is replaced before the next one.
  sqlite3_reset(s);
  sqlite3_bind_text(s, 1, day, -1, SQLITE_STATIC);
  sqlite3_bind_text(s, 2, entry.exe, -1, SQLITE_STATIC);
  sqlite3_bind_text(s, 3, entry.row, -1, SQLITE_STATIC);
  sqlite3_bind_text(s, 4, entry.model, -1, SQLITE_STATIC);
  sqlite3_bind_int64(s, 5, count(counts.requests));
  sqlite3_bind_int64(s, 6, count(counts.errors));
  sqlite3_bind_int64(s, 7, count(counts.limited));
  sqlite3_bind_int64(s, 8, count(counts.cache_hits));
  sqlite3_bind_int64(s, 9, count(counts.input_tokens));
  sqlite3_bind_int64(s, 10, count(counts.output_tokens));
  sqlite3_bind_int64(s, 11, count(counts.cached_tokens));
  sqlite3_bind_int64(s, 12, count(counts.unpriced));
  sqlite3_bind_double(s, 13, counts.cost);
  return sqlite3_step(s) == SQLITE_DONE;
}

static void warn_batch(bool failed)
{
  // Reports changes only: a file that stays locked for a minute gives one warning, not sixty, and
  // one message when writing works again.
  if (failed == ledger.is_failing) return;
  ledger.is_failing = failed;
  char syslog_text[512];
  if (failed)
    snprintf(syslog_text, sizeof syslog_text,
             "Warning: usage ledger not written: %s (kept in memory, tried "
             "again each second)",
             sqlite3_errmsg(ledger.db));
  else
    snprintf(syslog_text, sizeof syslog_text, "usage ledger written again");
  char text[sizeof syslog_text + 1];
  snprintf(text, sizeof text, "%s\n", syslog_text);
  report_lifecycle(failed ? LOG_WARNING : LOG_INFO, text, syslog_text);
}

// All dirty entries go in one transaction, and the dirty list is cleared only after COMMIT. Any
// failure rolls back and leaves the whole list for the next try.
bool store_usage_now()
{
  if (ledger.entries.dirty == nullptr) return true;
  // Without a file the entries are only marked, so that the list empties and the batch is not
  // armed again.
  if (ledger.db == nullptr) {
    ledger_mark_stored(&ledger.entries);
    return true;
  }
  const int64_t started = monotonic_us();
  size_t written = 0;
  // IMMEDIATE takes the write lock at once, so another writer shows up here, before any entry is
  // written; with a busy timeout of 0 this fails without waiting.
  bool ok = sqlite3_exec(ledger.db, "BEGIN IMMEDIATE", nullptr, nullptr,
                         nullptr) == SQLITE_OK;
  for (const ledger_entry *e = ledger.entries.dirty; ok && e != nullptr;
       e = e->next_dirty, written++)
    ok = write_entry(*e);
  if (ok)
    ok = sqlite3_exec(ledger.db, "COMMIT", nullptr, nullptr, nullptr) ==
         SQLITE_OK;
  if (!ok) sqlite3_exec(ledger.db, "ROLLBACK", nullptr, nullptr, nullptr);
  warn_batch(!ok);
  if (!ok) return false;
  ledger_mark_stored(&ledger.entries);
  debug_log("[DEBUG] Usage ledger: %zu entries written in %lld us\n", written,
            static_cast<long long>(monotonic_us() - started));
  return true;
}

// The deadline is already disarmed when this runs, so it can be armed again. After a success it
// stays off until record_usage arms it.
static void on_batch_due(deadline *)
{
  forget_old_days(usage_today());
  if (!store_usage_now()) arm_deadline(&ledger.batch, BATCH_DELAY_MS);
}

void record_usage(const char *exe, const char *row, const char *model,
                  const usage_counts &counts)
{
  const int32_t today = usage_today();
  ledger_entry *entry = ledger_entry_for(&ledger.entries, today,
                                         exe != nullptr ? exe : "", row, model);
  if (entry == nullptr) {
    debug_log("[WARN] Out of memory: a request's usage is not recorded\n");
    return;
  }
  ledger_add(&ledger.entries, entry, counts);
  // An armed batch keeps its time. Requests at 0 ms and 600 ms both go out at 1000 ms; arming
  // again each time would let steady traffic put the write off without end.
  if (!ledger.batch.is_armed) arm_deadline(&ledger.batch, BATCH_DELAY_MS);
}

void close_usage_ledger()
{
  // The batch must not fire once the handle is closed. SQLite ignores null in both calls below, so
  // a ledger without a file closes the same way.
  disarm_deadline(&ledger.batch);
  store_usage_now();
  sqlite3_finalize(ledger.upsert);
  ledger.upsert = nullptr;
  sqlite3_close(ledger.db);
  ledger.db = nullptr;
}
