#include "support/run_as_nobody.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

int run_as_nobody(const std::function<int()> &body)
{
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(NOBODY_ID) != 0 ||
        setuid(NOBODY_ID) != 0)
      _exit(NO_USER_CHANGE);
    _exit(body());
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
