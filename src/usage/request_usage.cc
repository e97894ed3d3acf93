// A request's counts for the ledger.
#include "usage/request_usage.h"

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

usage_counts request_counts(json_object *usage, const provider_entry *row,
                            const char *model, const price_table &prices,
                            request_end end, long status)
{
  usage_counts counts;
  if (end == request_end::limited) {
    counts.limited = 1;
    return counts;
  }
  counts.requests = 1;
  if (end == request_end::cache_hit) {
    // What the cache saved costs nothing, whatever the model's price.
    counts.cache_hits = 1;
    return counts;
  }
  counts.errors =
      end == request_end::failed || status < 200 || status >= 300 ? 1 : 0;
  counts.input_tokens = count_member(usage, "token_in");
  counts.output_tokens = count_member(usage, "token_out");
  counts.cached_tokens = count_member(usage, "token_cached");
  const model_price *price = find_price(prices, row->name, model);
  if (price == nullptr) {
    counts.unpriced = 1;
    return counts;
  }
  counts.cost = cost_of(*price, counts.input_tokens, counts.output_tokens,
                        counts.cached_tokens, row->counts_cached_apart);
  return counts;
}
