// The usage request ({"usage": true}): what the ledger holds since a day,
// grouped by executable, row, model or day, answered by the daemon itself
// as the info request is. Pure: the ledger, the prices and today come in.
#pragma once

#include <json-c/json.h>

#include <cstdint>

#include "common/outcome.h"
#include "common/owned.h"
#include "common/request_error.h"
#include "usage/ledger.h"
#include "usage/limits.h"
#include "usage/prices.h"

// True when request's "usage" member is the JSON true.
bool asks_for_usage(json_object *request);

struct usage_query {
  int32_t first_day = 0;
  usage_grouping by = usage_grouping::exe;
  bool with_limits = false;  // "limits": true
};

// Reads "since" ("YYYY-MM-DD" or "Nd"; absent: the last 30 days) and "by"
// ("exe", "row", "model", "day"; absent: "exe") and "limits" (true: the
// limits too). declined with the words in *error for anything else.
outcome read_usage_query(json_object *request, int32_t today,
                         usage_query *query, request_error *error);

// {"usage": {"since", "today", "by", "lines": [...], "total": {...}}}: each
// line names its group and has requests, errors, limited, cache_hits,
// input_tokens, output_tokens, cached_tokens, cost (dollars; null when no
// request of the line was priced) and unpriced (requests whose model had
// no price); by model, a line also has the price it was costed at. With
// limits (null: not asked for), "limits": [{"exe", "row", "bound", "limit",
// "used", "retry_after"}...] follows. ok or out_of_memory.
[[nodiscard]] outcome build_usage_reply(const usage_ledger &ledger,
                                        const price_table &prices,
                                        const std::vector<limit_use> *limits,
                                        const usage_query &query, int32_t today,
                                        sized_text *reply);
