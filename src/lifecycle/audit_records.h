// The records a request leaves: its audit record (one per request, and
// one for each failed attempt another follows) and its line in the usage
// ledger, each once, whichever way the request ends.
#pragma once

#include <json-c/json.h>

#include "lifecycle/client_record.h"
#include "usage/request_usage.h"

// The request's line in the usage ledger; the request stops counting as
// running for the limits.
void record_request_usage(client *c, long status, json_object *usage,
                          request_end end);

// The request's own record and its ledger line: what the provider said
// (response, the credential masked), the HTTP status (0: none came), the
// answer's counts (borrowed, may be null), and outcome_word for an ending
// that is no plain answer ("stopped" goes without it when the daemon's
// stop cut the request).
void write_audit_record(client *c, const char *response, long status,
                        json_object *usage, const char *outcome_word = nullptr);

// The record of one failed attempt that another follows: its row, status
// and latency, and what the provider said. The request's own record is
// still to come, and no ledger line.
void write_attempt_record(client *c, const char *response, long status);

// The record of a request over a limit, which names the limit (as
// describe_limit words it); no provider was called.
void write_limited_record(client *c, const char *response, const char *limit);

// The record of a chat whose client left while its transfer ran: the
// status that arrived, if any, and the text streamed so far.
void write_abandoned_record(client *c);
