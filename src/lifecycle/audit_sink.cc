// The audit record destinations. Owns their queues, the audit file's
// descriptor and their registrations with the loop; borrows the path from
// the settings.
//
// A destination the loop can watch (a pipe, a socket, a FIFO) is written
// non-blocking, and what it cannot take waits for it to become writable.
// Standard error is made non-blocking only where a reader can hold it up: a
// pipe gets a descriptor of its own (reopened through /proc, so the flag does
// not reach other holders of the pipe), a socket the flag itself. Regular
// files and terminals are written as they are: a write to a file lands in
// the page cache, and epoll cannot watch one.
#include "lifecycle/audit_sink.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/file_checks.h"
#include "common/report.h"
#include "common/settings.h"
#include "common/state.h"
#include "loop/event_loop.h"
#include "loop/reload_actions.h"

namespace {

// One destination of the records.
struct destination {
  const char *name;       // in drop reports: "standard error", "the audit file"
  int fd = -1;            // -1: not in use
  char *queue = nullptr;  // AUDIT_QUEUE_CAPACITY bytes once made
  size_t queue_off = 0;   // first byte not yet written
  size_t queue_len = 0;   // bytes held, from queue_off
  size_t dropped = 0;     // records dropped since it last caught up
  int drop_errno = 0;     // why the first of them was dropped (0: queue full)
  bool is_watched = false;
};

}  // namespace

// The sink's whole state, in one place: its two destinations.
static struct {
  destination error_output = {.name = "standard error"};
  destination audit_file = {.name = "the audit file"};
} sink;

static void make_stderr_non_blocking()
{
  struct stat info {};
  if (fstat(STDERR_FILENO, &info) != 0) return;
  if (S_ISFIFO(info.st_mode)) {
    const int own = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (own < 0) return;
    dup2(own, STDERR_FILENO);
    close(own);
  } else if (S_ISSOCK(info.st_mode)) {
    const int flags = fcntl(STDERR_FILENO, F_GETFL);
    if (flags >= 0) fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
  }
}

// Reports the records dest dropped since it last caught up, once.
static void report_dropped(destination *dest)
{
  if (dest->dropped == 0) return;
  char why[160] = "its queue was full";
  if (dest->drop_errno != 0)
    snprintf(why, sizeof why, "%s", strerror(dest->drop_errno));
  char syslog_text[256];
  snprintf(syslog_text, sizeof syslog_text,
           "Warning: %zu audit records dropped: %s could not take them (%s)",
           dest->dropped, dest->name, why);
  char text[260];
  snprintf(text, sizeof text, "%s\n", syslog_text);
  report_lifecycle(LOG_WARNING, text, syslog_text);
  // Standard error may be the very destination that is stuck: syslog keeps
  // the warning where nobody reads standard error.
  if (dest == &sink.error_output && is_foreground_mode())
    syslog(LOG_WARNING, "%s", syslog_text);
  dest->dropped = 0;
  dest->drop_errno = 0;
}

static void drop_record(destination *dest, int why)
{
  if (dest->dropped == 0) dest->drop_errno = why;
  dest->dropped++;
}

// Writes what it can of bytes to dest; the count written. *error is the
// errno of a failed write, or 0.
static size_t write_some(const destination *dest, const char *bytes, size_t len,
                         int *error)
{
  *error = 0;
  size_t done = 0;
  while (done < len) {
    const ssize_t n = write(dest->fd, bytes + done, len - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) *error = errno;
    break;
  }
  return done;
}

static void stop_watching(destination *dest)
{
  if (dest->is_watched) forget_descriptor(dest->fd);
  dest->is_watched = false;
}

// Registered by enqueue: the destination can take more.
static void on_destination_writable(void *owner, uint32_t events)
{
  auto *dest = static_cast<destination *>(owner);
  int error = 0;
  const size_t n =
      write_some(dest, dest->queue + dest->queue_off, dest->queue_len, &error);
  dest->queue_off += n;
  dest->queue_len -= n;
  // A reader that went away takes the queue with it.
  if (dest->queue_len > 0 && error == 0 &&
      (events & (EPOLLERR | EPOLLHUP)) == 0)
    return;
  if (dest->queue_len > 0) drop_record(dest, error != 0 ? error : EPIPE);
  dest->queue_off = dest->queue_len = 0;
  stop_watching(dest);
  report_dropped(dest);
}

// Appends the unwritten rest of a record; false when it does not fit or
// nothing would ever drain it.
static bool enqueue(destination *dest, const char *bytes, size_t len)
{
  if (dest->queue == nullptr) {
    dest->queue = static_cast<char *>(malloc(AUDIT_QUEUE_CAPACITY));
    if (dest->queue == nullptr) return false;
  }
  if (len > AUDIT_QUEUE_CAPACITY - dest->queue_len) return false;
  if (dest->queue_off + dest->queue_len + len > AUDIT_QUEUE_CAPACITY) {
    memmove(dest->queue, dest->queue + dest->queue_off, dest->queue_len);
    dest->queue_off = 0;
  }
  // The loop cannot watch a regular file that failed to take a write.
  if (!dest->is_watched)
    dest->is_watched =
        watch_descriptor(dest->fd, EPOLLOUT, on_destination_writable, dest);
  if (!dest->is_watched) return false;
  memcpy(dest->queue + dest->queue_off + dest->queue_len, bytes, len);
  dest->queue_len += len;
  return true;
}

static void write_to(destination *dest, const char *line, size_t len)
{
  if (dest->fd < 0) return;
  // Records keep their order: while some wait, a new one waits behind them.
  int error = 0;
  const size_t written =
      dest->queue_len == 0 ? write_some(dest, line, len, &error) : 0;
  if (written == len) {
    // A destination that takes whole records again has caught up.
    report_dropped(dest);
    return;
  }
  if (error != 0 || !enqueue(dest, line + written, len - written))
    drop_record(dest, error);
}

// The audit file: the daemon's own, a regular file or a FIFO that a reader
// drains, that nobody else may write to. Its records hold prompts and
// answers: a file another user could replace or read along is refused.
constexpr file_rules AUDIT_FILE_RULES = {
    .allows_fifo = true,
    .is_own_only = true,
    .forbidden_modes = S_IWGRP | S_IWOTH,
    .forbidden_words = "not write to it",
    .mend = "chmod go-w",
};

// The audit file's path opened for appending, created 0600, never through a
// symbolic link (whoever may write to its folder could aim one anywhere),
// and checked. Non-blocking, so a FIFO without a reader fails at once
// instead of holding the loop, and a FIFO's writes are queued like a
// pipe's. -1 when it fails: why then says why the file was refused, or is
// empty when the path could not be opened at all (errno set).
static int open_audit_path(char *why, size_t why_size)
{
  why[0] = '\0';
  const char *path = settings.audit_file;
  const int fd = open(path,
                      O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK |
                          O_NOCTTY | O_NOFOLLOW,
                      0600);
  if (fd < 0) {
    const int saved = errno;
    struct stat info {};
    if (saved == ELOOP && lstat(path, &info) == 0 && S_ISLNK(info.st_mode))
      snprintf(why, why_size, "%s is a symbolic link", path);
    errno = saved;
    return -1;
  }
  if (!check_open_file(fd, path, AUDIT_FILE_RULES, why, why_size)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Why the audit file could not be taken: what (the words before the path)
// and the system's reason, or what the check refused.
static void report_open_failure(int priority, const char *what,
                                const char *refused_what, const char *why)
{
  const int saved = errno;
  char text[PATH_MAX + 256];
  if (why[0] != '\0')
    snprintf(text, sizeof text, "%s: %s\n", refused_what, why);
  else
    snprintf(text, sizeof text, "%s %s: %s\n", what, settings.audit_file,
             strerror(saved));
  report_lifecycle(priority, text, text);
  errno = saved;
}

bool audit_records_wanted()
{
  return audit_mode || settings.audit_file != nullptr;
}

bool open_audit_sink()
{
  if (audit_mode) {
    // Whatever stdio holds goes first: the records are written beside it.
    fflush(stderr);
    make_stderr_non_blocking();
    sink.error_output.fd = STDERR_FILENO;
  }
  if (settings.audit_file == nullptr) return true;
  char why[PATH_MAX + 160];
  sink.audit_file.fd = open_audit_path(why, sizeof why);
  if (sink.audit_file.fd < 0) {
    report_open_failure(LOG_ERR, "Error: cannot open the audit file",
                        "Error: audit file refused", why);
    return false;
  }
  if (!add_reload_action("audit file", reopen_audit_file)) {
    report_lifecycle(LOG_WARNING,
                     "Warning: SIGHUP cannot reopen the audit file\n",
                     "Warning: SIGHUP cannot reopen the audit file");
  }
  return true;
}

bool reopen_audit_file()
{
  if (sink.audit_file.fd < 0) return true;
  char why[PATH_MAX + 160];
  const int fresh = open_audit_path(why, sizeof why);
  if (fresh < 0) {
    report_open_failure(LOG_WARNING, "Warning: cannot reopen the audit file",
                        "Warning: audit file refused, the open one kept", why);
    return false;
  }
  // What the old file dropped is reported before records go elsewhere.
  report_dropped(&sink.audit_file);
  const bool was_watched = sink.audit_file.is_watched;
  stop_watching(&sink.audit_file);
  close(sink.audit_file.fd);
  sink.audit_file.fd = fresh;
  // Queued records follow the path: none is lost to the rotation.
  if (was_watched && sink.audit_file.queue_len > 0) {
    sink.audit_file.is_watched =
        watch_descriptor(sink.audit_file.fd, EPOLLOUT, on_destination_writable,
                         &sink.audit_file);
    if (!sink.audit_file.is_watched) {
      drop_record(&sink.audit_file, errno);
      sink.audit_file.queue_off = sink.audit_file.queue_len = 0;
    }
  }
  return true;
}

static void close_destination(destination *dest, bool owns_fd)
{
  report_dropped(dest);
  stop_watching(dest);
  if (owns_fd && dest->fd >= 0) close(dest->fd);
  dest->fd = -1;
  free(dest->queue);
  dest->queue = nullptr;
  dest->queue_off = dest->queue_len = 0;
}

void close_audit_sink()
{
  close_destination(&sink.error_output, false);
  close_destination(&sink.audit_file, true);
}

void write_audit_line(const char *line, size_t len)
{
  write_to(&sink.error_output, line, len);
  write_to(&sink.audit_file, line, len);
}
