// What one finished request adds to the ledger: its token counts as the
// answer reported them, priced by the table. Pure.
#pragma once

#include <json-c/json.h>

#include "providers/provider_entry.h"
#include "usage/ledger.h"
#include "usage/prices.h"

// How the request ended, for its counts.
enum class request_end : unsigned char {
  answered,   // a reply of the provider's (an error status counts as one)
  failed,     // no answer, or an error reply of the daemon's own
  cache_hit,  // answered from the answer cache, no provider call
  limited,    // refused by a limit before any provider call
};

// The counts of one request to row for model: usage (borrowed; null: none
// reported) holds "token_in", "token_out" and "token_cached" integers; the
// cost is priced from prices, or the request is unpriced when the model has
// no price. An error is a failed end, or an answer whose status is not 2xx.
usage_counts request_counts(json_object *usage, const provider_entry *row,
                            const char *model, const price_table &prices,
                            request_end end, long status);
