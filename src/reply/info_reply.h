// The reply to an info request ({"info": true}): what the daemon is, what it
// can do, which providers hold a key, and what it has served since it
// started. Pure: the caller hands in the live figures; no secret ever goes
// in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/outcome.h"
#include "common/owned.h"
#include "providers/provider_entry.h"

// The protocol revision a client compares: 2 has info requests.
inline constexpr int INFO_PROTOCOL = 2;

// What one provider row has served since start-up.
struct row_counters {
  uint64_t requests = 0;       // requests that named the row
  uint64_t errors = 0;         // transfers that failed or answered >= 400
  uint64_t input_tokens = 0;   // counts the answers gave ("token_in")
  uint64_t output_tokens = 0;  // ("token_out")
};

// The live figures, borrowed. rows are the table in force, in its order;
// has_key and counters have one entry for each.
struct info_figures {
  const char *version;
  const char *started;  // the start-up time, "YYYY-MM-DDTHH:MM:SSZ" in UTC
  size_t clients;       // connections open, the asking one included
  const provider_entry *const *rows;
  size_t row_count;
  const bool *has_key;
  const row_counters *counters;
};

// {"name": "veltod", "version", "protocol", "features", "providers":
// [{"name", "default_model", "has_key", "source", "key_env"}...] ("source":
// "builtin" or "user"; "key_env": the row's usual key variable, for a row
// that has one), "started", "clients",
// "counters": {"<row>": {"requests", "errors", "input_tokens",
// "output_tokens"}}} as plain JSON into *reply; out_of_memory leaves it
// empty.
[[nodiscard]] outcome build_info_reply(const info_figures &figures,
                                       sized_text *reply);

// The start-up time as the reply shows it, into out (at least 24 bytes);
// false when the time cannot be converted.
bool format_started_time(int64_t epoch_seconds, char *out);
