// The channel rule: where each diagnostic goes. Foreground mode (-f, -d or
// -g) writes to standard error; daemon mode writes to syslog. Debug lines go
// to standard error only with -d, audit records only with -g; nothing is ever
// written to standard output.
#pragma once

#include <syslog.h>

enum class report_channel {
  none,
  standard_error,
  syslog,
};

// Kinds of diagnostic, as the channel rule tells them apart.
enum class message_kind {
  lifecycle,  // start-up, shutdown and event-loop messages
  debug,      // "[DEBUG", "[ERR]" and "[WARN]" lines
  audit,      // one audit record per line
};

// Pure form of the rule, for the given mode flags (foreground: -f).
report_channel channel_for(message_kind kind, bool debug, bool audit,
                           bool foreground = false);

// A failed system call: perror form ("what: error text\n") in foreground
// mode, syslog "what: %s" at priority in daemon mode. Reads errno first.
void report_errno(int priority, const char *what);

// A lifecycle message: text (which ends in "\n") on standard error in
// foreground mode; syslog_text at priority in daemon mode.
void report_lifecycle(int priority, const char *text, const char *syslog_text);

// Daemon mode while start-up runs: warnings and errors of the two functions
// above also go, in their standard-error form, to fd, which the starting
// process copies to its own standard error. -1 ends it. Borrows fd.
void echo_startup_problems(int fd);

// A debug line (printf format), written to standard error only with -d.
void debug_log(const char *format, ...) __attribute__((format(printf, 1, 2)));
