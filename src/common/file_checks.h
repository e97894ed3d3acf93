// What a file must be before the daemon reads keys from it or writes audit
// records to it: checked on the open descriptor itself, so that no rename
// between a look at the path and the open can put another file in its place.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct file_rules {
  bool allows_fifo = false;  // a FIFO passes as well as a regular file
  bool is_own_only = false;  // owned by the daemon's user
  // Permission bits the file must not have, what that asks in words
  // ("have no access") and the command that mends it ("chmod 600").
  mode_t forbidden_modes = 0;
  const char *forbidden_words = "";
  const char *mend = "";
};

// True when the file open at fd keeps rules; false, with the reason in why
// (one line naming path, no newline), when it does not or cannot be looked
// at.
[[nodiscard]] bool check_open_file(int fd, const char *path,
                                   const file_rules &rules, char *why,
                                   size_t why_size);
