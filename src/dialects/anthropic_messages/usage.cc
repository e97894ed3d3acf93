// The messages form's counts.
#include "dialects/usage.h"

#include <cstdint>

#include "common/json_helpers.h"
#include "dialects/anthropic_messages/anthropic_messages.h"

// One count is enough for a sum, the missing one standing for 0. When neither is a JSON integer
// the result is null, so an answer without cache counts stays distinct from one that counts 0.
json_object *messages_cached_count(json_object *read, json_object *created)
{
  const bool has_read = json_object_is_type(read, json_type_int);
  const bool has_created = json_object_is_type(created, json_type_int);
  if (!has_read && !has_created) return nullptr;
  const int64_t read_count = has_read ? json_object_get_int64(read) : 0;
  const int64_t created_count =
      has_created ? json_object_get_int64(created) : 0;
  // Counts are the provider's to choose: a sum past 64 bits stops at the
  // bound instead of overflowing.
  int64_t sum = 0;
  // Only two counts of the same sign can overflow, so the sign of read_count picks the bound:
  // INT64_MAX plus 1 stays at INT64_MAX.
  if (__builtin_add_overflow(read_count, created_count, &sum))
    sum = read_count < 0 ? INT64_MIN : INT64_MAX;
  return json_object_new_int64(sum);
}

json_object *messages_read_usage(json_object *answer)
{
  json_object *counts = member(answer, "usage");
  json_object *usage = usage_of(counts, "input_tokens", "output_tokens");
  // The sum, such as 42 for 30 read and 12 created, is made only when there is a usage to hold it.
  if (usage != nullptr)
    add_cached_count(usage, messages_cached_count(
                                member(counts, "cache_read_input_tokens"),
                                member(counts, "cache_creation_input_tokens")));
  return usage;
}
