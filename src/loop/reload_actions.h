// What SIGHUP does: a list of reload actions, each re-reading or reopening
// one thing that may change while the daemon runs (the audit file, say). The
// signal handler only sets reload_requested; the loop runs the list between
// two waits, when no handler is running, and one line reports the outcome.
#pragma once

#include <cstddef>

// One reload action: true when it did its work; false when it failed, after
// reporting why. It runs inside the loop and must not block it.
using reload_fn = bool (*)();

// Adds an action, run after those added before it; what names it in the
// report line ("audit file") and is borrowed for good. False when the list
// is full.
[[nodiscard]] bool add_reload_action(const char *what, reload_fn run);

// Forgets every action (at shutdown, and between tests).
void clear_reload_actions();

// Runs every action in order, then reports one lifecycle line naming what
// was reloaded and what failed.
void run_reload_actions();

// The report line for the given outcomes, without its "\n", into out
// (out_size bytes, cut to fit): "reloaded on SIGHUP: audit file, keys" or
// "...; failed: keys", or "... nothing to reload" for none.
void format_reload_report(const char *const *whats, const bool *succeeded,
                          int count, char *out, size_t out_size);
