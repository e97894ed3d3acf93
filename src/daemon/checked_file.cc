// Reading a small file the daemon is configured by, checked with the
// descriptor itself.
#include "daemon/checked_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/file_checks.h"

// Reads the whole of fd (at most max_bytes) into *bytes.
static bool read_all(int fd, size_t max_bytes, byte_buffer *bytes)
{
  char chunk[4096];
  for (;;) {
    const ssize_t count = read(fd, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return false;
    if (count == 0) return true;
    if (!bytes->append(chunk, static_cast<size_t>(count), max_bytes)) {
      errno = EFBIG;
      return false;
    }
  }
}

// The keys file: the daemon's user's alone.
constexpr file_rules PRIVATE_RULES = {
    .is_own_only = true,
    .forbidden_modes = S_IRWXG | S_IRWXO,
    .forbidden_words = "have no access",
    .mend = "chmod 600",
};
// A credential the service manager hands over, a price or limits file: any
// regular file.
constexpr file_rules REGULAR_RULES = {};

// Opens path without blocking on a FIFO, checks what it is with the
// descriptor itself (no race with a rename), and reads it.
read_outcome read_checked_file(const char *path, bool private_only,
                               size_t max_bytes, byte_buffer *bytes, char *why,
                               size_t why_size)
{
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0 && errno == ENOENT) return read_outcome::missing;
  if (fd < 0) {
    snprintf(why, why_size, "cannot open %s: %s", path, strerror(errno));
    return read_outcome::refused;
  }
  bool taken = false;
  if (check_open_file(fd, path, private_only ? PRIVATE_RULES : REGULAR_RULES,
                      why, why_size)) {
    if (read_all(fd, max_bytes, bytes))
      taken = true;
    else if (errno == EFBIG)
      snprintf(why, why_size, "%s is larger than %zu bytes", path, max_bytes);
    else
      snprintf(why, why_size, "cannot read %s: %s", path, strerror(errno));
  }
  close(fd);
  return taken ? read_outcome::read : read_outcome::refused;
}
