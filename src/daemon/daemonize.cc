// Detaching from the starting terminal and session. Runs before any of the
// daemon's resources exist, so a failure has nothing to release. The starting
// process stays until the daemon's start-up has succeeded or failed, so its
// exit status tells the truth; a pipe carries the outcome.
#include "daemon/daemonize.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Ends the status pipe's text: the daemon serves. Text never holds it.
static constexpr char READY_BYTE = '\0';

// Closes every descriptor from open_max down to 0 but the kept ones (-1:
// none). close_range closes the gaps between them; the loop is kept for
// kernels that lack it.
static void close_all_descriptors(long open_max, int keep_a, int keep_b,
                                  int keep_c)
{
  int keep[3] = {keep_a, keep_b, keep_c};
  std::sort(keep, keep + 3);
  bool closed = true;
  unsigned first = 0;
  for (const int fd : keep) {
    if (fd < 0) continue;
    const auto kept = static_cast<unsigned>(fd);
    if (kept > first) closed = closed && close_range(first, kept - 1, 0) == 0;
    first = kept + 1;
  }
  if (first <= static_cast<unsigned long>(open_max))
    closed =
        closed && close_range(first, static_cast<unsigned>(open_max), 0) == 0;
  if (closed) return;
  for (long fd = open_max; fd >= 0; fd--) {
    if (fd != keep_a && fd != keep_b && fd != keep_c)
      close(static_cast<int>(fd));
  }
}

// The starting process: copies the daemon's start-up warnings and errors to
// standard error until the ready byte (status 0) or the end of the pipe
// (status 1: the daemon gave up, or died, before it was ready).
[[noreturn]] static void wait_for_daemon(int status_fd)
{
  char buffer[1024];
  for (;;) {
    const ssize_t count = read(status_fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) exit(1);
    const auto len = static_cast<size_t>(count);
    const auto *ready =
        static_cast<const char *>(memchr(buffer, READY_BYTE, len));
    const size_t text_len =
        ready != nullptr ? static_cast<size_t>(ready - buffer) : len;
    fwrite(buffer, 1, text_len, stderr);
    if (ready != nullptr) exit(0);
  }
}

// The daemon's part once the starting process is waiting. Returns the status
// pipe's write end, or -1.
static int detach(int keep_fd, int keep_also_fd, int status_fd)
{
  if (setsid() < 0) {
    perror("daemonize: setsid");
    return -1;
  }

  // The second fork leaves the session leader behind, so the daemon can
  // never acquire a controlling terminal again.
  const pid_t pid = fork();
  if (pid < 0) {
    perror("daemonize: second fork");
    return -1;
  }
  if (pid > 0) exit(0);

  if (chdir("/") < 0) {
    perror("daemonize: chdir");
    return -1;
  }
  umask(0);

  const long open_max = sysconf(_SC_OPEN_MAX);
  if (open_max >= 0)
    close_all_descriptors(open_max, keep_fd, keep_also_fd, status_fd);

  const int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0) {
    const int saved = errno;
    // Standard error is gone and the identity is not set yet: the system
    // library's default identity carries this line.
    syslog(LOG_ERR, "Failed to open /dev/null: %s", strerror(saved));
    dprintf(status_fd, "Failed to open /dev/null: %s\n", strerror(saved));
    return -1;
  }
  dup2(null_fd, STDIN_FILENO);
  dup2(null_fd, STDOUT_FILENO);
  dup2(null_fd, STDERR_FILENO);
  if (null_fd > STDERR_FILENO) close(null_fd);

  openlog("veltod", LOG_PID | LOG_NDELAY, LOG_DAEMON);
  syslog(LOG_INFO, "Daemon started successfully");
  return status_fd;
}

int daemonize(int keep_fd, int keep_also_fd)
{
  // Close-on-exec: nothing the daemon might run holds the starter back.
  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) < 0) {
    perror("daemonize: pipe");
    return -1;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    perror("daemonize: fork");
    close(status_pipe[0]);
    close(status_pipe[1]);
    return -1;
  }
  if (pid > 0) {
    // Only the daemon may hold the write end, or the end of the pipe would
    // never come.
    close(status_pipe[1]);
    wait_for_daemon(status_pipe[0]);
  }
  close(status_pipe[0]);
  return detach(keep_fd, keep_also_fd, status_pipe[1]);
}

void report_daemon_ready(int status_fd)
{
  ssize_t written;
  do {
    written = write(status_fd, &READY_BYTE, 1);
  } while (written < 0 && errno == EINTR);
  close(status_fd);
}
