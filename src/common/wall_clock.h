// The wall clock, behind a seam so tests can set the time that request start
// and audit records read.
#pragma once

#include <sys/time.h>

// Defaults to gettimeofday; tests may point it elsewhere. Returns 0 on success.
using wall_clock_fn = int (*)(struct timeval *now);
extern wall_clock_fn wall_clock_now;
