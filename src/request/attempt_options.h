// What a request says about its attempts: how many retries it allows
// ("retries": N, which can only lower the daemon's setting) and which rows
// answer when its own cannot ("fallback": [{"provider": ..., "model": ...}]),
// else the rows' default fallbacks. Pure: the parsed request in, the options
// out.
#pragma once

#include <json-c/json.h>

#include <cstddef>

#include "common/outcome.h"
#include "common/owned.h"
#include "common/request_error.h"
#include "providers/provider_entry.h"
#include "providers/providers.h"

// Rows a request may fall back to, after its own.
inline constexpr size_t MAX_FALLBACKS = 4;

struct fallback_target {
  const provider_entry *row = nullptr;
  owned_text model;  // null: the row's default model
};

struct attempt_options {
  int retries = -1;  // the request's "retries"; < 0: it named none
  fallback_target fallbacks[MAX_FALLBACKS];
  size_t fallback_count = 0;
};

// Reads "retries" and "fallback" of request into *options. Without
// "fallback", the chain follows the rows' default fallbacks (default_of,
// indexed like the provider table, may be null) from first, up to a row
// already in the chain; "fallback": [] means none. ok; declined with
// *refused saying why when a value has the wrong form, names an unknown row
// or one already in the chain (first included); out_of_memory.
[[nodiscard]] outcome read_attempt_options(json_object *request,
                                           const provider_entry *first,
                                           const row_fallback *default_of,
                                           attempt_options *options,
                                           request_error *refused);

// The request (borrowed) as the next row receives it, in a new object the
// caller owns: "provider" names target's row, "model" is target's (none:
// the row's default), and the client's "token", which was meant for the row
// it named, is gone, as is "fallback". Null when memory runs out.
json_object *request_for_fallback(json_object *request,
                                  const fallback_target &target);
