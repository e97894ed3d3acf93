// What the daemon has served since it started, per provider row: the
// figures an info request reports. Counted by the client lifecycle as
// requests are planned and transfers end.
#pragma once

#include <json-c/json.h>

#include "providers/provider_entry.h"
#include "reply/info_reply.h"

// A request naming row was planned.
void count_request(const provider_entry *row);
// A transfer for row failed, or its provider answered with an error status.
void count_error(const provider_entry *row);
// Adds the "token_in" and "token_out" integers of usage (borrowed; null
// counts nothing).
void count_tokens(const provider_entry *row, json_object *usage);

// What row has served (its slot's counts: a row a reload changed goes on
// counting where its namesake left off).
row_counters counters_of(const provider_entry *row);

// Forgets every count (between tests).
void reset_counters();
