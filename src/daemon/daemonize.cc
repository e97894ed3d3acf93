// Detaching from the starting terminal and session. Runs before any of the
// daemon's resources exist, so a failure has nothing to release.
#include "daemon/daemonize.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Closes every descriptor from open_max down to 0. close_range does it in one
// call; the loop is kept for kernels that lack it.
static void close_all_descriptors(long open_max)
{
  if (close_range(0, static_cast<unsigned>(open_max), 0) == 0) return;
  for (long fd = open_max; fd >= 0; fd--) close(static_cast<int>(fd));
}

int daemonize()
{
  pid_t pid = fork();
  if (pid < 0) {
    perror("daemonize: fork");
    return -1;
  }
  if (pid > 0) exit(0);

  if (setsid() < 0) {
    perror("daemonize: setsid");
    return -1;
  }

  // The second fork leaves the session leader behind, so the daemon can
  // never acquire a controlling terminal again.
  pid = fork();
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
  if (open_max >= 0) close_all_descriptors(open_max);

  const int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0) {
    // Standard error is gone and the identity is not set yet: the system
    // library's default identity carries this line.
    syslog(LOG_ERR, "Failed to open /dev/null: %s", strerror(errno));
    return -1;
  }
  dup2(null_fd, STDIN_FILENO);
  dup2(null_fd, STDOUT_FILENO);
  dup2(null_fd, STDERR_FILENO);
  if (null_fd > STDERR_FILENO) close(null_fd);

  openlog("veltod", LOG_PID | LOG_NDELAY, LOG_DAEMON);
  syslog(LOG_INFO, "Daemon started successfully");
  return 0;
}
