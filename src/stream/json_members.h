// What the dialect files share beyond the common json-c helpers
// (common/json_helpers.h, included here): adding a value the assembly keeps.
#pragma once

#include <json-c/json.h>

#include <cstdint>
#include <cstring>

#include "common/json_helpers.h"
#include "stream/stream_assembly.h"

// Adds a shared reference to a kept value under key; nothing when the value
// is null. False when memory runs out.
[[nodiscard]] static inline bool add_kept(json_object *object, const char *key,
                                          const json_ptr &value)
{
  return value == nullptr ||
         add_member(object, key, json_object_get(value.get()));
}
