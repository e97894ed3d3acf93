// The channel rule: every diagnostic of the daemon goes through here, so the
// choice between standard error and syslog is made in one place. Borrows the
// mode flags; daemonize opens the syslog connection this file writes to.
#include "common/report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/state.h"

// Write end of the start-up status pipe in daemon mode, or -1.
static int startup_echo_fd = -1;

report_channel channel_for(message_kind kind, bool debug, bool audit,
                           bool foreground)
{
  switch (kind) {
    case message_kind::lifecycle:
      return foreground || debug || audit ? report_channel::standard_error
                                          : report_channel::syslog;
    case message_kind::debug:
      // -d implies the foreground, so debug lines never reach syslog.
      return debug ? report_channel::standard_error : report_channel::none;
    case message_kind::audit:
      return audit ? report_channel::standard_error : report_channel::none;
  }
  return report_channel::none;
}

static report_channel lifecycle_channel()
{
  return channel_for(message_kind::lifecycle, debug_mode, audit_mode,
                     foreground_mode);
}

// Copies a start-up warning or error to the starting process. A failed
// write is dropped: syslog already has the message.
static void echo_startup_problem(int priority, const char *text)
{
  if (startup_echo_fd < 0 || priority > LOG_WARNING) return;
  size_t left = strlen(text);
  while (left > 0) {
    const ssize_t written = write(startup_echo_fd, text, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    left -= static_cast<size_t>(written);
  }
}

void echo_startup_problems(int fd) { startup_echo_fd = fd; }

void report_errno(int priority, const char *what)
{
  const int saved = errno;
  switch (lifecycle_channel()) {
    case report_channel::standard_error:
      errno = saved;
      perror(what);
      break;
    case report_channel::syslog: {
      syslog(priority, "%s: %s", what, strerror(saved));
      char text[512];
      snprintf(text, sizeof text, "%s: %s\n", what, strerror(saved));
      echo_startup_problem(priority, text);
      break;
    }
    case report_channel::none:
      break;
  }
  errno = saved;
}

void report_lifecycle(int priority, const char *text, const char *syslog_text)
{
  switch (lifecycle_channel()) {
    case report_channel::standard_error:
      fputs(text, stderr);
      break;
    case report_channel::syslog:
      syslog(priority, "%s", syslog_text);
      echo_startup_problem(priority, text);
      break;
    case report_channel::none:
      break;
  }
}

void debug_log(const char *format, ...)
{
  if (channel_for(message_kind::debug, debug_mode, audit_mode) !=
      report_channel::standard_error)
    return;
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}
