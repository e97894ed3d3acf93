// The per-row counters. A row is found by its place in the provider table,
// so counting costs no lookup by name.
#include "lifecycle/counters.h"

#include "providers/providers.h"

static row_counters counters[PROVIDER_COUNT];

// The row's counters, or null for a row outside the table.
static row_counters *counters_of(const provider_entry *row)
{
  if (row == nullptr || row < provider_table ||
      row >= provider_table + PROVIDER_COUNT)
    return nullptr;
  return &counters[row - provider_table];
}

void count_request(const provider_entry *row)
{
  if (row_counters *counts = counters_of(row)) counts->requests++;
}

void count_error(const provider_entry *row)
{
  if (row_counters *counts = counters_of(row)) counts->errors++;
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
  row_counters *counts = counters_of(row);
  if (counts == nullptr || usage == nullptr) return;
  counts->input_tokens += count_member(usage, "token_in");
  counts->output_tokens += count_member(usage, "token_out");
}

const row_counters *provider_counters() { return counters; }

void reset_counters()
{
  for (row_counters &counts : counters) counts = {};
}
