// The gate a chat passes before any provider call: the daemon's limits
// (limits.toml) checked against the usage ledger and what programs started
// lately. Without limits it costs nothing.
#pragma once

#include <vector>

#include "usage/limits.h"

// Whether a chat of exe ("": unknown) to row may start now. When it may, it
// counts as started and running (*held, for limit_request_ended); when not,
// *refused says which bound it would pass and when its window frees.
bool admit_by_limits(const char *exe, const char *row, activity_entry **held,
                     limit_use *refused);

// The chat admitted with *held has ended (its answer came, or it failed);
// *held is cleared. A null *held is left alone.
void limit_request_ended(activity_entry **held);

// Every bound of every limit with what is used of it, now.
std::vector<limit_use> limits_in_use_now();
