// The counts of the answer form.
#include "dialects/usage.h"

#include "common/json_helpers.h"

// Builds the answer form's token counts either from members of a parsed answer or from values
// handed over by a scan. Both ways need input and output together, while a cached count is
// optional and its failure to be added is ignored.
json_object *usage_of(json_object *holder, const char *input,
                      const char *output)
{
  json_object *input_count = member(holder, input);
  json_object *output_count = member(holder, output);
  if (input_count == nullptr || output_count == nullptr) return nullptr;
  json_object *usage = json_object_new_object();
  if (usage == nullptr) return nullptr;
  // json_object_get takes a reference for usage, so holder keeps its own.
  if (!add_member(usage, "token_in", json_object_get(input_count)) ||
      !add_member(usage, "token_out", json_object_get(output_count))) {
    json_object_put(usage);
    return nullptr;
  }
  return usage;
}

void add_cached_count(json_object *usage, json_object *cached)
{
  if (cached != nullptr)
    static_cast<void>(add_member(usage, "token_cached", cached));
}

json_object *usage_of_counts(json_ptr input, json_ptr output, json_ptr cached)
{
  if (input == nullptr || output == nullptr) return nullptr;
  json_ptr usage(json_object_new_object());
  // If the first add fails, output was not released yet and its json_ptr still frees it.
  if (usage == nullptr ||
      !add_member(usage.get(), "token_in", input.release()) ||
      !add_member(usage.get(), "token_out", output.release()))
    return nullptr;
  if (cached != nullptr)
    static_cast<void>(
        add_member(usage.get(), "token_cached", cached.release()));
  return usage.release();
}
