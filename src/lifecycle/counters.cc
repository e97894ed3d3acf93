// The per-row counters. A row is found by its slot, so counting costs no
// lookup by name, and a reload that changes a row keeps its counts.
#include "lifecycle/counters.h"

#include "providers/per_row.h"

static per_row<row_counters> counters;

void count_request(const provider_entry *row)
{
  if (row_counters *counts = counters.of(row)) counts->requests++;
}

void count_error(const provider_entry *row)
{
  if (row_counters *counts = counters.of(row)) counts->errors++;
}

// A provider's count as it sent it: only a non-negative integer counts.
static uint64_t count_member(json_object *usage, const char *key)
{
  json_object *value = nullptr;
  if (!json_object_object_get_ex(usage, key, &value) ||
      !json_object_is_type(value, json_type_int))
    return 0;
  const int64_t count = json_object_get_int64(value);
  return count > 0 ? static_cast<uint64_t>(count) : 0;
}

void count_tokens(const provider_entry *row, json_object *usage)
{
  row_counters *counts = counters.of(row);
  if (counts == nullptr || usage == nullptr) return;
  counts->input_tokens += count_member(usage, "token_in");
  counts->output_tokens += count_member(usage, "token_out");
}

row_counters counters_of(const provider_entry *row)
{
  const row_counters *counts = counters.of(row);
  return counts != nullptr ? *counts : row_counters{};
}

void reset_counters() { counters.clear(); }
