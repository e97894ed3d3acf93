// A wall clock the test sets, installed for the guard's lifetime. At the end
// the daemon's clock comes back and audit mode (whose records read the
// clock) is off again.
#pragma once

#include <sys/time.h>

#include "common/state.h"
#include "common/wall_clock.h"

class test_clock {
 public:
  explicit test_clock(timeval reading) : saved_(wall_clock_now)
  {
    state() = {reading, false};
    wall_clock_now = read;
  }
  ~test_clock()
  {
    wall_clock_now = saved_;
    audit_mode = 0;
  }
  test_clock(const test_clock &) = delete;
  test_clock &operator=(const test_clock &) = delete;

  // From now on the clock cannot be read (wall_clock_now returns -1).
  void fail() { state().fails = true; }

 private:
  struct setting {
    timeval reading;
    bool fails;
  };
  static setting &state()
  {
    static setting current{};
    return current;
  }
  static int read(timeval *now)
  {
    if (state().fails) return -1;
    *now = state().reading;
    return 0;
  }

  wall_clock_fn saved_;
};
