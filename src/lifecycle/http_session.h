// What the lifecycle keeps of a client that speaks HTTP: the reader of its
// requests, the bytes it sent ahead (the next requests of a pipeline), and
// how far the answer to the current request has got. One per connection,
// from the first bytes to the close; the per-request part is reset for each
// request a kept-alive connection carries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cache/cache_choice.h"
#include "common/byte_buffer.h"
#include "common/owned.h"
#include "dialects/dialect.h"
#include "http/request_reader.h"
#include "http/routes.h"
#include "providers/provider_entry.h"
#include "providers/row_table.h"

// Bytes of later requests held while one is answered; past it the client
// is no longer read until the answer is out.
inline constexpr size_t HTTP_MAX_AHEAD_BYTES = 65536;

struct http_session {
  http_request_reader reader;
  byte_buffer input;     // bytes read and not parsed yet
  size_t input_off = 0;  // of input, the bytes parsed already
  bool is_tcp = false;   // came through the loopback port
  bool continue_sent = false;

  // The request being answered.
  route_match route;
  bool closes = false;          // no request follows this one's answer
  char id[48] = "";             // "chatcmpl-…"
  int64_t created = 0;          // Unix seconds
  owned_text model_id;          // "row/model", as the answers name it
  bool names_fallback = false;  // model_id names the fallback row that took it
  bool is_streamed = false;
  bool include_usage = false;
  bool head_sent = false;  // the head of an event stream is out
  bool text_sent = false;  // a text delta is out
  // The dialect whose form the client reads its answers and errors in
  // (the messages door's, or its model list's); null: OpenAI's.
  const dialect *form = nullptr;
  client_stream stream;  // how far a stream in that form has got
  // The head's own fields: "request-id: …\r\n" of such an answer, and
  // "X-Velto-Cache: hit\r\n" of an answer from the cache.
  char answer_fields[96] = "";
  // What its headers ask of the answer cache (http/cache_headers.h).
  cache_ask cache = cache_ask::unsaid;
  int64_t cache_max_age_ms = -1;

  // A relayed request (/<row>/...): where it goes, the header fields that
  // go with it, how many times it went, and its answer: whether a body
  // follows the head, whether it is an event stream (read for its counts
  // as it passes) or a whole answer (whose start is kept for them).
  owned_text pass_url;
  slist_ptr pass_headers;
  sized_text relay_body;  // the body sent in the request's stead, if any
  int attempts_made = 0;
  bool relays_body = false;
  bool relays_events = false;
  byte_buffer kept;

  // A model list: the next row to ask, the "row/model" ids gathered, and
  // the one model asked for (GET /v1/models/{id}).
  size_t next_row = 0;
  rows_pin listed_rows;  // the rows the list walks
  json_ptr model_ids;
  byte_buffer wanted;
};

// Forgets the current request's answer state, for the next request.
void reset_http_answer(http_session *session);

// How long a row's model list is kept for the door's model lists before it
// is asked for again.
inline constexpr int64_t MODEL_LIST_KEPT_MS = 60000;

// Keeps names (a JSON array of model names; takes a reference) as row's
// list at now.
void keep_row_models(const provider_entry *row, json_object *names,
                     int64_t now);

// The list kept for row if it is younger than MODEL_LIST_KEPT_MS at now,
// borrowed; null otherwise.
json_object *kept_row_models(const provider_entry *row, int64_t now);

// Drops every kept list (at shutdown).
void forget_kept_models();
