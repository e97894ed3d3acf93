// Where audit records go: standard error with -g, the audit file when
// VELTOD_AUDIT_FILE names one, or both; written without ever blocking the
// loop. What a destination cannot take at once waits in a bounded queue of
// its own; when the queue is full, records are dropped and counted, and the
// count is reported on the diagnostic channel once per burst of drops.
#pragma once

#include <cstddef>

// True when records are kept at all (-g or an audit file).
bool audit_records_wanted();

// Prepares the destinations, before the loop runs: makes standard error
// non-blocking where it can block (with -g), opens the audit file (append,
// mode 0600, never through a symbolic link; refused unless the daemon's
// user owns it and nobody else may write to it) and adds its reopening to
// the reload list. False, after reporting why, when the audit file cannot be
// opened or is refused.
[[nodiscard]] bool open_audit_sink();
// Reports drops not yet reported, closes the audit file, frees the queues.
void close_audit_sink();

// Writes one whole record line to every destination, or queues it, or drops
// it.
void write_audit_line(const char *line, size_t len);

// Opens the audit file's path anew (after a log rotation moved the file
// away), with the same checks; records still queued go to the new file. On
// failure or refusal reports why and keeps writing to the file already
// open. The SIGHUP action.
bool reopen_audit_file();

// Bytes each destination's queue may hold.
inline constexpr size_t AUDIT_QUEUE_CAPACITY = 1 << 20;
