// The checks of a file's kind, owner and mode, as ssh makes them of a key
// file: the keys file must be private, the audit file must be the daemon's
// own, writable by nobody else.
#include "common/file_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

bool check_open_file(int fd, const char *path, const file_rules &rules,
                     char *why, size_t why_size)
{
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    snprintf(why, why_size, "cannot read %s: %s", path, strerror(errno));
    return false;
  }
  if (!S_ISREG(info.st_mode) &&
      !(rules.allows_fifo && S_ISFIFO(info.st_mode))) {
    snprintf(why, why_size, "%s is not a regular file%s", path,
             rules.allows_fifo ? " or a FIFO" : "");
    return false;
  }
  if (rules.is_own_only && info.st_uid != geteuid()) {
    snprintf(why, why_size,
             "%s is owned by uid %u, not by the daemon's user (uid %u)", path,
             static_cast<unsigned>(info.st_uid),
             static_cast<unsigned>(geteuid()));
    return false;
  }
  if ((info.st_mode & rules.forbidden_modes) != 0) {
    snprintf(why, why_size,
             "%s has mode %04o: group and others must %s (%s %s)", path,
             static_cast<unsigned>(info.st_mode & 07777), rules.forbidden_words,
             rules.mend, path);
    return false;
  }
  return true;
}
