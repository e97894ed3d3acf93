// The daemon's usage ledger: kept in memory, where requests add to it and
// the usage request and the limits read it, and written to its SQLite file
// in one transaction about once a second (WAL), so that no request waits on
// the disk. It survives restarts and keeps VELTOD_USAGE_DAYS days.
#pragma once

#include <cstddef>
#include <cstdint>

#include "usage/ledger.h"

// Opens the ledger file at path (null: the ledger lives in memory only),
// creating it with mode 0600 and refusing a symbolic link or a file others
// may use (common/file_checks.h), and loads the days kept. The folders
// after path's first base_len bytes (the home folder, say, which must
// exist) are made when missing, private to the user. False with why said
// (why_size bytes) when it cannot be used.
[[nodiscard]] bool open_usage_ledger(const char *path, size_t base_len,
                                     char *why, size_t why_size);

// One finished request's counts, for its day (today, UTC), executable ("":
// unknown), row and model. Written with the next batch. A record that
// cannot be kept for lack of memory is lost, and says so with -d.
void record_usage(const char *exe, const char *row, const char *model,
                  const usage_counts &counts);

// Today's UTC day, by the wall clock.
int32_t usage_today();

// The ledger as it stands, entries not yet written included.
const usage_ledger &current_usage();

// Writes what changed since the last batch, now. False when the file would
// not take it (it is tried again with the next batch).
bool store_usage_now();

// Writes what is left and closes the file (at shutdown).
void close_usage_ledger();
