// Runs a piece of a test as an unprivileged user (nobody's ids, no
// supplementary groups), for checks that root would pass regardless: file
// modes, the daemon's peer check. Needs root to change the user.
#pragma once

#include <sys/types.h>

#include <functional>

inline constexpr uid_t NOBODY_ID = 65534;
// Exit code when the child could not become nobody.
inline constexpr int NO_USER_CHANGE = 99;

// Runs body in a forked child that has become nobody and returns the
// child's exit code (body's return value, or NO_USER_CHANGE); -1 when the
// fork failed or the child died from a signal.
int run_as_nobody(const std::function<int()> &body);
