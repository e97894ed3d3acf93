// A request's attempts: after a failure that may pass, the same row is tried
// again after the wait the provider asked for (or a backoff of our own), and
// once its retries are spent the request goes to its fallback rows in turn.
// Only while nothing has gone to the client. This module decides and
// re-plans; the client's connection keeps the deadline and starts
// transfers.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

#include "common/owned.h"
#include "providers/row_table.h"
#include "request/request_plan.h"

struct attempt_state {
  int attempt = 0;           // attempts started, all rows together
  int row_retries = 0;       // retries made on the current row
  size_t next_fallback = 0;  // the next of the plan's fallbacks to try
  int64_t started_ms = 0;    // when the current attempt started
  int64_t deadline_ms = -1;  // the request's own deadline; < 0: none
  // The request as the client sent it, without its token: what a fallback
  // row is planned from. Null when the request has no fallback.
  json_ptr kept_request;
  // The chain of fallbacks and the retry limit, from the first plan.
  attempt_options options;
  // Set once a fallback row took the request: its model, as the reply names
  // it (borrowed from options or the provider table).
  const char *fallback_model = nullptr;
  // The request went once more after its stream was refused.
  bool was_resent = false;
};

// Notes the start of an attempt at now (monotonic ms); the first one also
// fixes the request's deadline.
void begin_attempt(attempt_state *state, int64_t now);

// What follows a failed attempt.
enum class next_step : unsigned char {
  reply,      // the failure is the answer
  retry,      // the same row again, after *wait_ms
  fall_back,  // the next row, at once
};

// How a failed attempt ended, as next_step_after reads it.
struct attempt_end {
  CURLcode result;
  long status;
  double retry_after;   // seconds the provider asked for; < 0: none
  bool reached_client;  // a byte of the answer has gone to the client
};

// True when the attempt that just ended had its HTTP/2 stream refused or
// reset before any answer byte, and the request goes once more at once, on
// another connection: no retry, and no new attempt, as the provider answered
// nothing. Once per request, only while nothing has gone to the client, and
// for the kinds of request that are tried again. Notes the resend in state.
bool resend_refused_stream(attempt_state *state, const request_plan &plan,
                           const attempt_end &end);

// What follows a failed attempt, and what it needs.
struct next_attempt {
  next_step step = next_step::reply;
  int64_t wait_ms = 0;  // retry: the wait before it
  // fall_back: the request planned for the next row that can take it, and
  // whether its credential is the daemon's key.
  request_plan plan;
  bool uses_daemon_key = false;
};

// Decides what follows the attempt that just ended, for a request of plan
// (the current row's). A retry counts itself in state and takes one from
// the row's retry budget; none follows while the row's circuit is open. A
// fallback is planned for the next row that can take the request, among
// the rows it was first planned with; reply when none is left.
next_attempt choose_next_attempt(attempt_state *state, const request_plan &plan,
                                 const attempt_end &end, const rows_pin &rows,
                                 int64_t now);

// The row's circuit kept an attempt from its provider: the request falls
// back at once to the next row that can take it, or the reply says so.
next_attempt fall_back_past_open_circuit(attempt_state *state,
                                         const rows_pin &rows, int64_t now);

// The wait before a request relayed as it came (the HTTP door's
// pass-through) goes again, after its attempts_made-th attempt failed
// before any answer byte: a backoff, while the daemon's retries allow; -1
// when none is left.
int64_t relay_retry_wait_ms(int attempts_made);

// The time limit of a transfer of the request starting at now, for
// libcurl: 0 (the bridge's limits alone) for its first; another attempt,
// or a resend, has what is left of the request's own time, at least a
// millisecond (0 would mean no limit).
long transfer_time_limit_ms(const attempt_state &state, bool is_first,
                            int64_t now);

// Whether an attempt of the request may go to row at now: not while the
// row's circuit is open (*wait_ms then says until when). An attempt let go
// that is no retry counts as one of the row's requests for its retry budget.
bool admit_attempt(const attempt_state &state, const provider_entry *row,
                   int64_t now, int64_t *wait_ms);

// A call to row ended with result and HTTP status (0: none): its verdict
// for the row's circuit.
void note_call_end(const provider_entry *row, CURLcode result, long status,
                   int64_t now);
