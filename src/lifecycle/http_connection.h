// The HTTP door's part of a client's connection (http_connection.cc): the
// steps the connection hands an HTTP client to, and those it calls back
// for one, along its life.
#pragma once

#include <curl/curl.h>

#include <cstdint>

#include "common/owned.h"
#include "lifecycle/client_record.h"
#include "lifecycle/frame_reader.h"
#include "loop/deadlines.h"
#include "request/request_plan.h"

// The first bytes were an HTTP request line: the client is an HTTP client
// from now on, and what was read goes to its reader.
void begin_http(client *c, const early_bytes &early);

// A client of the loopback TCP port speaks HTTP from its first byte. Only
// the daemon's own user may use it: the kernel says who owns the peer's
// socket.
void begin_tcp_client(client *c);

// The loop's events for an HTTP client, in whatever phase.
void on_http_ready(client *c, uint32_t events);

// A reply of the request path, in the door's form.
void answer_http(client *c, sized_text payload);

// The answer is out and the connection stays: the next request is read,
// from the bytes that came ahead of it first.
void next_http_request(client *c);

// A request the plan refused (a credential unfit for a header line, or
// memory running out).
void refuse_http_plan(client *c, refusal why);

// The daemon stops: a request not read whole, or a connection waiting for
// its next one, is told so (one that sent nothing yet is closed).
void refuse_http_as_stopping(client *c);

// The request that came ahead of its turn is read now.
void on_next_request_due(deadline *entry);

// The ping of a stream in a dialect's own form that has been quiet, and
// the next one's time.
void on_stream_ping_due(deadline *entry);

// A request relayed as it came (the pass-through) starts, or starts again
// after its wait.
void start_pass_through(client *c);

// transfer_owner::on_done for a relayed request.
void on_pass_through_done(void *owner, CURLcode result,
                          const char *bridge_failure);
