// The record of one client's connection, which the files that tell its life
// share: connection.cc, from accept to close, audit_records.cc, the
// records a request leaves, and http_connection.cc, the HTTP door's part;
// and the steps of connection.cc the others take as well. Nothing outside
// the lifecycle sees them.
#pragma once

#include <curl/curl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "cache/cache_key.h"
#include "common/json_helpers.h"
#include "common/owned.h"
#include "lifecycle/answer_sink.h"
#include "lifecycle/attempts.h"
#include "lifecycle/easy_pool.h"
#include "lifecycle/frame_reader.h"
#include "lifecycle/header_lists.h"
#include "lifecycle/held_bytes.h"
#include "lifecycle/http_session.h"
#include "lifecycle/limits_gate.h"
#include "lifecycle/model_list_pages.h"
#include "lifecycle/output_queue.h"
#include "lifecycle/stream_relay.h"
#include "loop/deadlines.h"
#include "loop/transfer_bridge.h"
#include "providers/row_table.h"
#include "request/request_id.h"
#include "request/request_plan.h"

enum class phase : unsigned char {
  reading,    // collecting the request frame
  waiting,    // the request is served; input is no longer read (a streamed
              // answer's delta frames may be going out meanwhile)
  writing,    // the final reply is going out
  lingering,  // the reply is out and the write side shut: what the client
              // still sends is read and dropped until its end of file
};

struct client;

// A chat's way through the answer cache.
struct cache_part {
  cache_key key;
  bool keeps_answer = false;  // looked up and not found: its answer is kept
  bool is_hit = false;        // answered from the cache
};

// A deadline that knows its client.
struct client_deadline : deadline {
  client *owner = nullptr;
};

// A kept-alive HTTP client carries one request after another in the same
// record: reset_exchange gives each one's members back their first values,
// so a member of the request's own is reset there.
struct client {
  // The table of rows the request was planned with, held (and so its rows
  // alive, whatever a reload puts in force) until the record goes: declared
  // first, it goes after everything that points into a row.
  rows_pin rows;
  int fd = -1;
  bool knows_peer = false;  // uid and pid are known (see admit_peer)
  uid_t uid = 0;
  pid_t pid = 0;   // the client's process, when the kernel said
  owned_text exe;  // its executable, read once for a chat
  phase state = phase::reading;
  bool is_closing = false;
  bool in_transfer = false;
  bool writes_audit_record = false;  // until the record is written
  bool records_usage = false;        // until the ledger has the request
  // The request counts as running for the limits until it ends.
  activity_entry *limit_hold = nullptr;
  cache_part cached;
  bool uses_daemon_key = false;  // the credential is the daemon's own key
  bool is_cut_by_stop = false;   // the daemon's stop ended the request
  size_t lingered = 0;           // bytes dropped while lingering
  // Bytes after the frame were read with it, or input showed up while the
  // request was served: the connection ends with a lingering close.
  bool input_after_frame = false;
  bool is_watched = false;  // registered with the loop
  uint32_t interest = 0;    // the events watched for, once registered
  client *prev = nullptr;   // in the list of live clients
  client *next = nullptr;
  client *next_closed = nullptr;
  client_deadline timeout;

  frame_reader frame;  // the request frame

  // What the request asked for; the transfer borrows its body and token.
  request_plan plan;
  model_list_pages pages;  // a provider's model list, page by page
  char request_id[REQUEST_ID_LEN + 1] = {};
  int64_t started_ms = 0;

  // Attempts after a failure that may pass: the wait before the next one
  // is a deadline in the loop, and the URL it goes to (borrowed from the
  // plan or the model list's pages).
  attempt_state attempts;
  client_deadline retry_wait;
  const char *attempt_url = nullptr;

  // The transfer. Released in reverse order: the handle goes back to the
  // pool before the header list it used.
  transfer_owner hook{};
  answer_sink answer;
  char errbuf[CURL_ERROR_SIZE] = {};
  shared_headers_ptr headers;
  pooled_easy easy;
  stream_relay stream;  // a streamed answer, relayed as it arrives

  output_queue out;
  held_share held;  // of the bytes held for all clients

  // A client that speaks HTTP: its reader, the requests it sent ahead and
  // its answer's state. Null for a framed client.
  std::unique_ptr<http_session> http;
  size_t http_held = 0;  // its input, as the input budget counts it
  // A request that came ahead is read once the loop has had its turn, so
  // that a pipeline of requests answered at once never nests.
  client_deadline next_request;
  // A stream in a dialect's own form says it is alive while nothing else
  // goes out (a long tool input, whose events come at the end).
  client_deadline stream_ping;
};

// Why a request still open when the daemon stops gets no answer: in the
// error form of a failed transfer, which every client takes for a failure
// (and a relayed answer's reader for the daemon's own words).
inline constexpr const char *STOPPING_TEXT =
    "veltod is stopping: the request was not finished; send it again";

// ---- the steps of connection.cc the other files take

// Marks c closed: it gets no more events, its transfer stops, and its record
// is freed after the batch. Calling it again changes nothing.
void close_client(client *c);

// Watches c for events (registering it the first time). False (c to be
// closed) when the loop cannot.
[[nodiscard]] bool set_interest(client *c, uint32_t events);

// The interest while the request is served: output when frames wait, and
// input until the first bytes after the frame show up. They are never read;
// that they came decides how the connection ends (see end_after_reply), so
// they are noticed once and no longer watched.
uint32_t served_interest(const client *c, uint32_t output);

// Counts what a client holds of an unfinished request (*counted, counted
// before) as now, against the cap on all clients' unfinished input. False
// past it.
bool recount_client_input(size_t *counted, size_t now);

// Plans a parsed request, then answers it or starts its transfer.
void serve_request_object(client *c, json_ptr request);

// Whether the daemon holds a key of its own for row (the key never leaves).
bool row_has_daemon_key(const provider_entry *row);

// c's answer and unread reply bytes, as they are now, in the count of bytes
// held for all clients.
void count_held_bytes(client *c);

// One line on the diagnostic channel for a transfer that failed: the
// provider and the HTTP status or transport error. Never the request's
// token or text.
void warn_failed_transfer(const char *provider, long status,
                          const char *failure);

// Sends payload as the one reply and ends the connection once it is out;
// closes at once when the frame cannot be made. An HTTP client's door
// writes the reply in its own form instead.
void send_reply(client *c, sized_text payload);

// Writes what the socket takes. The connection ends once the final reply is
// out (or cannot go); delta frames leave it open for more.
void flush_output(client *c);

// The whole reply is out: the connection ends, with a lingering close when
// the client sent bytes after its request (an HTTP connection carries the
// next request instead).
void end_after_reply(client *c);

// Reads and drops what the client still sends; closes at its end of file,
// on an error, or once it has sent too much.
void discard_input(client *c);
