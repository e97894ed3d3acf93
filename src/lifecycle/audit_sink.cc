// The audit record sink. Owns the queue and its registration with the loop.
// Standard error is made non-blocking only where a reader can hold it up: a
// pipe gets a descriptor of its own (reopened through /proc, so the flag does
// not reach other holders of the pipe), a socket the flag itself. Files and
// terminals are written as they are.
#include "lifecycle/audit_sink.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/report.h"
#include "loop/event_loop.h"

static char *queue;       // AUDIT_QUEUE_CAPACITY bytes once made
static size_t queue_off;  // first byte not yet written
static size_t queue_len;  // bytes held, from queue_off
static size_t dropped;    // records dropped since the queue last drained
static bool is_watched;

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

void open_audit_sink()
{
  // Whatever stdio holds goes first: the records are written beside it.
  fflush(stderr);
  make_stderr_non_blocking();
}

void close_audit_sink()
{
  if (is_watched) forget_descriptor(STDERR_FILENO);
  is_watched = false;
  free(queue);
  queue = nullptr;
  queue_off = queue_len = 0;
}

// Writes what it can of bytes; the count written, 0 when nothing could be.
static size_t write_some(const char *bytes, size_t len)
{
  size_t done = 0;
  while (done < len) {
    const ssize_t n = write(STDERR_FILENO, bytes + done, len - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return done;
}

static void report_dropped()
{
  if (dropped == 0) return;
  char text[96];
  snprintf(text, sizeof text, "[WARN] %zu audit records dropped\n", dropped);
  debug_log("%s", text);
  syslog(LOG_WARNING, "%zu audit records dropped: standard error was full",
         dropped);
  dropped = 0;
}

static void on_stderr_writable(void *, uint32_t events)
{
  const size_t n = write_some(queue + queue_off, queue_len);
  queue_off += n;
  queue_len -= n;
  // A reader that went away takes the queue with it.
  if (queue_len > 0 && (events & (EPOLLERR | EPOLLHUP)) == 0) return;
  queue_off = queue_len = 0;
  forget_descriptor(STDERR_FILENO);
  is_watched = false;
  report_dropped();
}

// Appends the unwritten rest of a record; false when it does not fit.
static bool enqueue(const char *bytes, size_t len)
{
  if (queue == nullptr) {
    queue = static_cast<char *>(malloc(AUDIT_QUEUE_CAPACITY));
    if (queue == nullptr) return false;
  }
  if (len > AUDIT_QUEUE_CAPACITY - queue_len) return false;
  if (queue_off + queue_len + len > AUDIT_QUEUE_CAPACITY) {
    memmove(queue, queue + queue_off, queue_len);
    queue_off = 0;
  }
  // Nothing would ever drain a queue on a descriptor the loop cannot watch
  // (a regular file that failed to take a write).
  if (!is_watched)
    is_watched =
        watch_descriptor(STDERR_FILENO, EPOLLOUT, on_stderr_writable, nullptr);
  if (!is_watched) return false;
  memcpy(queue + queue_off + queue_len, bytes, len);
  queue_len += len;
  return true;
}

void write_audit_line(const char *line, size_t len)
{
  // Records keep their order: while some wait, a new one waits behind them.
  const size_t written = queue_len == 0 ? write_some(line, len) : 0;
  if (written == len) return;
  if (!enqueue(line + written, len - written)) dropped++;
}
