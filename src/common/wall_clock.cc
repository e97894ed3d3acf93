// Default wall clock: gettimeofday.
#include "common/wall_clock.h"

static int system_wall_clock(struct timeval *now)
{
  return gettimeofday(now, nullptr);
}

wall_clock_fn wall_clock_now = system_wall_clock;
