// State kept for each row by those who count or cache per row (counters,
// the retry budget and circuit, transfer caches), found by the row's slot
// without a lookup by name. A slot that a removed row let go may later hold
// another name: the generation tells, and that name's state starts afresh.
#pragma once

#include <cstdint>

#include "providers/provider_entry.h"

template <typename T>
class per_row {
 public:
  // row's state, made anew (T{}) when its slot last held another name; null
  // for a null row.
  T *of(const provider_entry *row)
  {
    if (row == nullptr || row->slot >= ROW_SLOTS) return nullptr;
    entry &held = entries_[row->slot];
    if (held.generation != row->generation) {
      held.value = T{};
      held.generation = row->generation;
    }
    return &held.value;
  }

  // Forgets every row's state.
  void clear()
  {
    for (entry &held : entries_) held = {};
  }

 private:
  struct entry {
    uint32_t generation = 0;
    T value{};
  };
  entry entries_[ROW_SLOTS];
};
