// The loop's deadlines on one timer descriptor, for clients and transfers
// alike: entries kept in order of due time (one queue per delay in use), the
// timer armed no later than the soonest. Entries live inside their owners'
// records.
#pragma once

#include <cstdint>

struct deadline {
  deadline *prev = nullptr;
  deadline *next = nullptr;
  int64_t due_ms = 0;  // CLOCK_MONOTONIC milliseconds
  bool is_armed = false;
  unsigned char lane = 0;  // the queue holding it while armed
  void (*on_due)(deadline *self) = nullptr;
};

// Creates and watches the timer descriptor. False (errno set) on failure.
[[nodiscard]] bool open_deadlines();
void close_deadlines();

// Milliseconds on CLOCK_MONOTONIC.
int64_t monotonic_ms();

// (Re)arms entry to fall due after delay_ms: appended to the queue of the
// entries armed with the same delay, without a walk.
void arm_deadline(deadline *entry, int64_t delay_ms);
// Disarms entry; a disarmed entry is left alone.
void disarm_deadline(deadline *entry);
