// The life of a client's connection. A record is made at accept and goes
// through three phases: reading its request frame, waiting for the
// provider, writing its reply. Every path ends in close_client, which only
// marks the record: the loop's after-batch step frees marked records, so no
// handler can free a record another handler of the same batch still holds.
//
// Told in that order: accepting, what the loop watches, reading the
// request, serving it (the daemon's own answers, or a provider's), the
// provider's answer (a stream relayed as it comes, another attempt, a
// model list's next page), writing the reply, closing; then the daemon's
// stop, start and end. An HTTP client's requests take the same path, from
// http_connection.cc.
//
// Owns the client records, the listener's registration and the client
// deadlines; borrows the loop, the transfer engine and the pure layers.
#include "lifecycle/connection.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "cache/cache_choice.h"
#include "common/byte_buffer.h"
#include "common/heap_text.h"
#include "common/json_helpers.h"
#include "common/owned.h"
#include "common/report.h"
#include "common/secret_mask.h"
#include "common/settings.h"
#include "common/state.h"
#include "common/utf8.h"
#include "common/version.h"
#include "common/wall_clock.h"
#include "dialects/dialect.h"
#include "lifecycle/answer_headers.h"
#include "lifecycle/answer_sink.h"
#include "lifecycle/attempts.h"
#include "lifecycle/audit_records.h"
#include "lifecycle/audit_sink.h"
#include "lifecycle/cache_gate.h"
#include "lifecycle/client_record.h"
#include "lifecycle/counters.h"
#include "lifecycle/daemon_tables.h"
#include "lifecycle/debug_dumps.h"
#include "lifecycle/easy_pool.h"
#include "lifecycle/frame_reader.h"
#include "lifecycle/header_lists.h"
#include "lifecycle/held_bytes.h"
#include "lifecycle/http_connection.h"
#include "lifecycle/http_session.h"
#include "lifecycle/idle_memory.h"
#include "lifecycle/limits_gate.h"
#include "lifecycle/model_list_pages.h"
#include "lifecycle/output_queue.h"
#include "lifecycle/peer.h"
#include "lifecycle/stream_relay.h"
#include "lifecycle/tcp_peer.h"
#include "lifecycle/transfer_setup.h"
#include "lifecycle/trust_store.h"
#include "lifecycle/usage_ledger.h"
#include "loop/deadlines.h"
#include "loop/event_loop.h"
#include "loop/transfer_bridge.h"
#include "protocol/frame.h"
#include "providers/providers.h"
#include "providers/row_table.h"
#include "reply/answering_row.h"
#include "reply/audit.h"
#include "reply/info_reply.h"
#include "reply/model_list.h"
#include "reply/refused_request.h"
#include "reply/reply.h"
#include "reply/row_circuit.h"
#include "reply/usage_reply.h"
#include "request/key_set.h"
#include "request/request_id.h"
#include "request/request_plan.h"
#include "usage/request_usage.h"

// Bytes the unfinished requests of all clients may hold together.
static constexpr size_t MAX_PENDING_INPUT_BYTES = size_t{256} << 20;
// Accepts per readiness of the listener. It is level-triggered, so a backlog
// is taken one connection per pass of the loop, between the other clients'
// events, and a lone connection costs no second accept that finds nothing.
static constexpr int ACCEPTS_PER_EVENT = 1;
// How long to wait before accepting again when descriptors ran out and no
// client's close will say that some are free.
static constexpr int64_t ACCEPT_RETRY_MS = 1000;

static constexpr const char *COPY_FAILED_TEXT = "Failed to allocate memory";

// Once the requests still open at the end of a stop's grace have their
// stopping replies, this long at most for them to go out.
static constexpr int64_t STOPPING_REPLIES_MS = 1000;
// Connections a stop takes from the listener's backlog to tell them so.
static constexpr int MAX_BACKLOG_ANSWERED = 4096;

// A lingering close waits this long for the client's end of file, and drops
// at most this much of what it still sends.
static constexpr int64_t LINGER_MS = 2000;
static constexpr size_t LINGER_MAX_BYTES = size_t{1} << 20;

// The lifecycle's whole state, in one place.
static struct {
  int listener = -1;
  int http_listener = -1;  // the loopback TCP port, when there is one
  bool is_accepting = false;
  size_t live = 0;           // clients served now
  client *all = nullptr;     // the live clients, newest first
  client *closed = nullptr;  // closed, freed when the batch ends
  // What the unfinished requests of all clients hold.
  input_budget input = {.held = 0, .cap = MAX_PENDING_INPUT_BYTES};
  deadline accept_retry{};
  char started_text[24] = "";  // when serving began, as info replies show it
  // A stop: the grace for the requests in flight, then the moment for the
  // stopping replies to go out.
  deadline grace_end{};
  deadline stop_end{};
  bool are_requests_cut = false;
  bool is_stop_over = false;
} clients;

// How a transfer of a request starts.
enum class transfer_start : unsigned char {
  first,    // the request's first, or the next page of a model list
  attempt,  // a retry or a fallback row: a new attempt
  resend,   // the same attempt once more: its stream was refused unanswered
};

// Steps used before the place this file tells them.
static bool admit_peer(client *c, const peer_identity *sender);
static void on_client_ready(void *owner, uint32_t events);
static void on_client_timeout(deadline *entry);
static void read_request(client *c);
static void serve_request(client *c);
static void dispatch_request(client *c);
static bool keep_for_attempts(client *c, json_object *request);
static void answer_info(client *c);
static void answer_usage(client *c, json_object *request);
static void answer_limited(client *c, const limit_use &use);
static void answer_refused_translation(client *c);
static void answer_from_builtin_list(client *c);
static void start_upstream(client *c, const char *url,
                           transfer_start start = transfer_start::first);
static bool may_keep_answer(void *owner, size_t more);
static void answer_open_circuit(client *c, int64_t wait_ms);
static size_t on_stream_bytes(void *owner, const char *bytes, size_t len);
static void on_transfer_done(void *owner, CURLcode result,
                             const char *bridge_failure);
static bool try_another_attempt(client *c, const attempt_end &end,
                                const char *failure);
static void move_to_fallback(client *c, next_attempt next);
static void forget_answer(client *c);
static void on_retry_due(deadline *entry);
static void take_list_page(client *c, long status, double retry_after);
static void finish_stream(client *c, long status);
static void finish_answer(client *c, long status, double retry_after,
                          const char *failure);
static const answering_row *fallback_answering(const client *c,
                                               answering_row *row);
static void send_recorded_reply(client *c, long status, outcome built,
                                client_reply reply);
static void stop_transfer(client *c);
static void free_client(client *c);

// ---- accepting -------------------------------------------------------------

static void set_accepting(bool on)
{
  if (on == clients.is_accepting) return;
  const uint32_t interest = on ? uint32_t{EPOLLIN} : 0;
  if (change_interest(clients.listener, interest) &&
      (clients.http_listener < 0 ||
       change_interest(clients.http_listener, interest)))
    clients.is_accepting = on;
}

static void on_accept_retry(deadline *) { set_accepting(true); }

// A record for a new client socket, entered in the list of live clients;
// null (fd closed) when it cannot be made. It is not watched yet: its
// request is usually there already, and a reply that goes out at once needs
// no registration at all.
static client *new_client(int fd)
{
  auto *c = new (std::nothrow) client;
  if (c == nullptr) {
    close(fd);
    return nullptr;
  }
  c->fd = fd;
  c->timeout.owner = c;
  c->timeout.on_due = on_client_timeout;
  c->retry_wait.owner = c;
  c->retry_wait.on_due = on_retry_due;
  c->next_request.owner = c;
  c->next_request.on_due = on_next_request_due;
  c->stream_ping.owner = c;
  c->stream_ping.on_due = on_stream_ping_due;
  c->hook = {nullptr, c};
  c->next = clients.all;
  if (clients.all != nullptr) clients.all->prev = c;
  clients.all = c;
  clients.live++;
  if (settings.client_timeout_s > 0)
    arm_deadline(&c->timeout, settings.client_timeout_s * 1000);
  return c;
}

// Takes one pending connection of listener. False when there is none to
// take now.
static bool accept_one(int listener)
{
  const int fd =
      accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EMFILE || errno == ENFILE) {
      // The connection stays in the backlog; watching the listener now
      // would wake the loop on every pass until a descriptor is free.
      debug_log("[WARN] Out of descriptors: new clients wait\n");
      set_accepting(false);
      if (clients.live == 0)
        arm_deadline(&clients.accept_retry, ACCEPT_RETRY_MS);
      return false;
    }
    return errno == ECONNABORTED || errno == EINTR;
  }
  // The client has usually sent its frame by now: reading it at once saves
  // a wait, and a request answered at once (a built-in list) the client's
  // registration with the loop too. Nothing there yet: the read watches
  // for it. Who the client is comes with its first bytes (admit_peer).
  client *c = new_client(fd);
  if (c == nullptr) return true;
  if (listener == clients.http_listener)
    begin_tcp_client(c);
  else
    read_request(c);
  return true;
}

// Only the daemon's own user and root are served. Who sent the client's
// first bytes comes with them (the listener passes credentials, see
// start_serving), which saves asking the kernel for every client. When
// nothing came yet, no credentials came with the bytes, or they name
// another user, the kernel's record of the process that connected decides,
// as it always did: a process the sender's user may not use the daemon
// through may have been handed a connection one that may made. False (c
// closed) when neither may.
static bool admit_peer(client *c, const peer_identity *sender)
{
  c->knows_peer = true;
  peer_identity peer =
      sender != nullptr ? *sender : peer_identity{static_cast<uid_t>(-1), 0};
  if (!peer_allowed(peer.uid)) peer = peer_of(c->fd);
  if (!peer_allowed(peer.uid)) {
    debug_log(
        "[WARN] Refusing client fd=%d: uid %u is neither the daemon's "
        "user nor root\n",
        c->fd, static_cast<unsigned>(peer.uid));
    close_client(c);
    return false;
  }
  c->uid = peer.uid;
  c->pid = peer.pid;
  if (debug_mode) {
    const char *user = login_name(peer.uid);
    if (user != nullptr)
      debug_log("[DEBUG] Client fd=%d connected as user '%s'\n", c->fd, user);
  }
  return true;
}

// The Unix socket's listener, or the HTTP door's TCP one (its owner).
static void on_listener_ready(void *owner, uint32_t)
{
  // No new client once a stop is requested; the backlog is dropped at
  // shutdown.
  if (stop_requested) return;
  const int listener =
      owner != nullptr ? clients.http_listener : clients.listener;
  for (int i = 0; i < ACCEPTS_PER_EVENT; i++) {
    if (clients.live >= static_cast<size_t>(settings.max_clients)) {
      // The rest wait in the backlog until a client closes.
      set_accepting(false);
      return;
    }
    if (!accept_one(listener)) return;
  }
}

// ---- what the loop watches -------------------------------------------------

// Watches c for events (registering it the first time). False (c to be
// closed) when the loop cannot.
[[nodiscard]] bool set_interest(client *c, uint32_t events)
{
  if (!c->is_watched) {
    if (!watch_descriptor(c->fd, events, on_client_ready, c)) return false;
    c->is_watched = true;
  } else if (!change_interest(c->fd, events)) {
    return false;
  }
  c->interest = events;
  return true;
}

// The interest while the request is served: output when frames wait, and
// input until the first bytes after the frame show up. They are never read;
// that they came decides how the connection ends (see end_after_reply), so
// they are noticed once and no longer watched.
uint32_t served_interest(const client *c, uint32_t output)
{
  return output | (c->input_after_frame ? 0 : uint32_t{EPOLLIN});
}

static void note_input_after_frame(client *c)
{
  c->input_after_frame = true;
  if (!set_interest(c, c->interest & ~uint32_t{EPOLLIN})) close_client(c);
}

static void on_client_ready(void *owner, uint32_t events)
{
  auto *c = static_cast<client *>(owner);
  if (c->http != nullptr) {
    on_http_ready(c, events);
    return;
  }
  switch (c->state) {
    case phase::reading:
      // Also on hang-up: the read decides whether the connection ends.
      read_request(c);
      return;
    case phase::waiting:
      // The client gave up on its answer: its transfer stops.
      if (events & (EPOLLERR | EPOLLHUP)) {
        close_client(c);
        return;
      }
      if (events & EPOLLIN) note_input_after_frame(c);
      if (events & EPOLLOUT) flush_output(c);  // delta frames of a stream
      return;
    case phase::lingering:
      discard_input(c);
      return;
    case phase::writing:
      if (events & EPOLLIN) note_input_after_frame(c);
      if (events & EPOLLOUT)
        flush_output(c);
      else if (events & (EPOLLERR | EPOLLHUP))
        close_client(c);
      return;
  }
}

static void on_client_timeout(deadline *entry)
{
  client *c = static_cast<client_deadline *>(entry)->owner;
  if (c->state == phase::reading)
    debug_log("[DEBUG] Client fd=%d sent no whole request in %ld s\n", c->fd,
              settings.client_timeout_s);
  else if (c->state == phase::lingering)
    debug_log("[DEBUG] Client fd=%d sent no end of file after its reply\n",
              c->fd);
  else
    debug_log("[DEBUG] Reply to fd=%d made no progress in %ld s\n", c->fd,
              settings.client_timeout_s);
  close_client(c);
}

// ---- reading the request ---------------------------------------------------

// Reads until the frame is complete or the socket has nothing more.
static void read_request(client *c)
{
  early_bytes early;
  for (;;) {
    switch (
        read_frame(&c->frame, c->fd, &clients.input, &early, !c->knows_peer)) {
      case frame_read::first_bytes:
        if (!admit_peer(c, early.has_sender ? &early.sender : nullptr)) return;
        continue;
      case frame_read::waiting:
        // A client that sent nothing yet is judged before it may wait.
        if (!c->knows_peer && !admit_peer(c, nullptr)) return;
        if (!set_interest(c, EPOLLIN)) close_client(c);
        return;
      case frame_read::http:
        begin_http(c, early);
        return;
      case frame_read::complete:
        // Bytes after the frame wait unread: see end_after_reply.
        if (c->frame.saw_more) c->input_after_frame = true;
        serve_request(c);
        return;
      case frame_read::ended:
      case frame_read::refused:
        close_client(c);
        return;
    }
  }
}

bool recount_client_input(size_t *counted, size_t now)
{
  return recount_input(&clients.input, counted, now);
}

static void forget_pending_input(client *c)
{
  forget_frame(&c->frame, &clients.input);
}

// ---- serving the request ---------------------------------------------------

// The frame is complete: nothing more is read from this client, whatever it
// sends or however it half-closes; only hang-up and error still count.
static void serve_request(client *c)
{
  c->state = phase::waiting;
  disarm_deadline(&c->timeout);
  // A client registered while its frame came keeps input in the watch
  // until something arrives while the request is served (see
  // on_client_ready): a client that only waits costs no epoll_ctl to take
  // it out. One read whole at accept is registered only if its answer has
  // to wait (start_upstream).
  dispatch_request(c);
}

// Parses the frame's request, then serves it.
static void dispatch_request(client *c)
{
  const char *why = nullptr;
  json_ptr request = parse_request_payload(
      c->frame.payload.data() != nullptr ? c->frame.payload.data() : "",
      c->frame.frame_len, &why);
  forget_pending_input(c);
  if (request == nullptr) {
    debug_log("[ERR] JSON parse error: %s\n", why);
    close_client(c);
    return;
  }
  serve_request_object(c, std::move(request));
}

// A streamed chat's text, replayed from the cache, goes out in deltas of
// about this size (cut between characters).
static constexpr size_t REPLAYED_DELTA_BYTES = 1024;

// Answers a chat from the answer cache when it uses the cache and the cache
// holds its answer: the reply it got before, with "cached": true, a
// stream's text first replayed as deltas; no provider call. False when the
// chat goes to its provider (and its answer is then kept).
static bool answer_from_cache(client *c)
{
  // The door asks in its headers; a framed chat in its "cache".
  cache_ask asked = c->plan.cache;
  int64_t max_age_ms = -1;
  if (c->http != nullptr) {
    asked = c->http->cache;
    max_age_ms = c->http->cache_max_age_ms;
  }
  const cache_use use =
      choose_cache_use(asked, max_age_ms, c->plan.has_zero_temperature,
                       settings.caches_fixed_chats);
  if (!use.is_used || settings.cache_bytes == 0 || !c->knows_peer ||
      c->plan.kind != request_class::translated_chat || !c->plan.body ||
      !answer_cache_key(c->plan, c->uid, &c->cached.key))
    return false;
  const cached_answer *hit = find_cached_answer(c->cached.key, use.max_age_ms);
  if (hit == nullptr) {
    c->cached.keeps_answer = true;
    return false;
  }
  debug_log("[DEBUG] fd=%d answered from the cache\n", c->fd);
  c->cached.is_hit = true;
  sized_text payload;
  payload.text.reset(copy_to_heap(hit->reply, hit->reply_len));
  payload.len = hit->reply_len;
  json_ptr parsed;
  const char *text = nullptr;
  size_t text_len = 0;
  if (!payload || ((c->plan.is_streamed || c->writes_audit_record) &&
                   !cached_content(*hit, &parsed, &text, &text_len))) {
    close_client(c);
    return true;
  }
  if (c->plan.is_streamed) {
    c->stream.out = &c->out;
    c->stream.fd = c->fd;
    for (size_t at = 0; at < text_len;) {
      size_t piece =
          utf8_safe_cut(text + at, text_len - at, REPLAYED_DELTA_BYTES);
      if (piece == 0) piece = text_len - at;
      if (!send_text_delta(&c->stream, text + at, piece)) {
        close_client(c);
        return true;
      }
      at += piece;
    }
  }
  write_audit_record(c, text, hit->status, nullptr, "cache_hit");
  send_reply(c, std::move(payload));
  return true;
}

// Plans a parsed request, then answers it or starts its transfer.
void serve_request_object(client *c, json_ptr request)
{
  dump_incoming_request(c->fd, request.get());
  // The HTTP door's requests are its own making: never an info request.
  if (c->http == nullptr && asks_for_info(request.get())) {
    request.reset();
    answer_info(c);
    return;
  }
  if (c->http == nullptr && asks_for_usage(request.get())) {
    answer_usage(c, request.get());
    return;
  }
  // Each request of a connection plans with the rows in force as it comes.
  c->rows = pin_rows();
  refusal refused =
      plan_request(request.get(), audit_records_wanted(), &c->plan);
  if (refused != refusal::none) report_refusal(refused, request.get());
  if (refused == refusal::none && !keep_for_attempts(c, request.get()))
    refused = refusal::out_of_memory;
  request.reset();
  if (refused == refusal::none &&
      !attach_daemon_key(daemon_keys, &c->plan, &c->uses_daemon_key))
    refused = refusal::out_of_memory;
  const bool is_chat = c->plan.row != nullptr && is_audited(c->plan.kind);
  // Who asked, for the ledger and the record: read once per connection,
  // while the client still waits.
  if (is_chat && refused == refusal::none) {
    c->records_usage = true;
    if (c->exe == nullptr) c->exe.reset(process_executable(c->pid));
  }
  if (audit_records_wanted() && is_chat) {
    c->writes_audit_record = true;
    c->started_ms = monotonic_ms();
    // A door may have named the request already, in its answer's head.
    if (c->request_id[0] == '\0' && !make_request_id(c->request_id))
      c->request_id[0] = '\0';
  }
  if (refused != refusal::none) {
    // A chat that could not even be planned (its credential could not be
    // copied, say) never goes out, and its record says why.
    if (refused == refusal::out_of_memory)
      write_audit_record(c, COPY_FAILED_TEXT, 0, nullptr);
    if (c->http != nullptr) {
      refuse_http_plan(c, refused);
      return;
    }
    close_client(c);
    return;
  }
  if (is_chat && !c->plan.is_refused_translation() && c->plan.url != nullptr) {
    limit_use refused_by;
    if (!admit_by_limits(c->exe.get(), c->plan.row->name, &c->limit_hold,
                         &refused_by)) {
      answer_limited(c, refused_by);
      return;
    }
  }
  count_request(c->plan.row);
  if (c->plan.is_refused_translation()) {
    answer_refused_translation(c);
  } else if (c->plan.url == nullptr) {
    answer_from_builtin_list(c);
  } else if (!answer_from_cache(c)) {
    start_upstream(c, c->plan.url.get());
  }
}

// The request's attempt options move from its plan to the client; with a
// fallback the request is kept, without its token, to be planned again for
// another row. False when memory runs out.
static bool keep_for_attempts(client *c, json_object *request)
{
  c->attempts.options = std::move(c->plan.attempts);
  if (c->attempts.options.fallback_count == 0) return true;
  json_object *kept = nullptr;
  if (json_object_deep_copy(request, &kept, nullptr) != 0) return false;
  json_object_object_del(kept, "token");
  c->attempts.kept_request.reset(kept);
  return true;
}

// The info request is answered by the daemon itself, at once.
static void answer_info(client *c)
{
  const rows_pin rows = pin_rows();
  const provider_entry *row_list[MAX_TABLE_ROWS] = {};
  bool has_key[MAX_TABLE_ROWS] = {};
  row_counters counts[MAX_TABLE_ROWS];
  for (size_t i = 0; i < rows.size(); i++) {
    row_list[i] = rows[i];
    has_key[i] = row_has_daemon_key(rows[i]);
    counts[i] = counters_of(rows[i]);
  }
  const info_figures figures = {
      .version = daemon_version(),
      .started = clients.started_text,
      .clients = clients.live,
      .rows = row_list,
      .row_count = rows.size(),
      .has_key = has_key,
      .counters = counts,
  };
  sized_text reply;
  if (build_info_reply(figures, &reply) != outcome::ok) {
    close_client(c);
    return;
  }
  send_reply(c, std::move(reply));
}

// Whether the daemon holds a key of its own for row (the key never leaves).
bool row_has_daemon_key(const provider_entry *row)
{
  return key_for_row(daemon_keys, row) != nullptr;
}

// The usage request is answered by the daemon itself, at once, from the
// ledger in memory: nothing waits on its file.
static void answer_usage(client *c, json_object *request)
{
  const int32_t today = usage_today();
  usage_query query;
  request_error error;
  if (read_usage_query(request, today, &query, &error) != outcome::ok) {
    client_reply refused;
    if (refused_request_reply(error.text, &refused) != outcome::ok) {
      close_client(c);
      return;
    }
    send_reply(c, std::move(refused.payload));
    return;
  }
  sized_text reply;
  const std::vector<limit_use> limits =
      query.with_limits ? limits_in_use_now() : std::vector<limit_use>{};
  if (build_usage_reply(current_usage(), daemon_prices,
                        query.with_limits ? &limits : nullptr, query, today,
                        &reply) != outcome::ok) {
    close_client(c);
    return;
  }
  send_reply(c, std::move(reply));
}

// A chat over a limit is answered at once, without a provider call: the
// reply says which limit and when its window frees, the record names it.
static void answer_limited(client *c, const limit_use &use)
{
  char limit[192];
  describe_limit(use, limit, sizeof limit);
  const long retry_after =
      use.retry_after_s > 0 ? static_cast<long>(use.retry_after_s) : 1;
  char text[sizeof limit + 64];
  snprintf(text, sizeof text, "Limit Error: %s reached; try again in %ld s",
           limit, retry_after);
  debug_log("[DEBUG] fd=%d refused: %s\n", c->fd, text);
  client_reply reply;
  if (limited_request_reply(text, retry_after, &reply) != outcome::ok) {
    close_client(c);
    return;
  }
  write_limited_record(c, reply.audit_response.data(), limit);
  send_reply(c, std::move(reply.payload));
}

// A chat that cannot be put into its provider's form is answered at once,
// without a provider call; its record has status 0, as no HTTP answer came.
static void answer_refused_translation(client *c)
{
  const char *text = c->plan.translation_refused.text;
  debug_log("[ERR] %s\n", text);
  client_reply reply;
  const outcome built = refused_request_reply(text, &reply);
  send_recorded_reply(c, 0, built, std::move(reply));
}

static void answer_from_builtin_list(client *c)
{
  const json_ptr list = builtin_model_list(c->plan.row);
  if (list == nullptr) {
    if (c->plan.row->model_list != model_list_shape::builtin)
      debug_log("[ERR] No hardcoded list for provider %s\n", c->plan.row->name);
    close_client(c);
    return;
  }
  dump_builtin_list(c->fd, list.get());
  sized_text payload;
  payload.text.reset(
      json_text_to_heap(list.get(), JSON_C_TO_STRING_PLAIN, &payload.len));
  if (!payload) {
    close_client(c);
    return;
  }
  send_reply(c, std::move(payload));
}

// ---- the provider's answer -------------------------------------------------

static void start_upstream(client *c, const char *url, transfer_start start)
{
  // The next page of a model list is no new attempt, nor is a resend.
  const bool is_new_attempt =
      c->attempts.attempt == 0 || start == transfer_start::attempt;
  int64_t closed_for_ms = 0;
  if (is_new_attempt && !admit_attempt(c->attempts, c->plan.row, monotonic_ms(),
                                       &closed_for_ms)) {
    answer_open_circuit(c, closed_for_ms);
    return;
  }
  c->easy = take_easy_handle();
  c->headers = take_header_list(c->plan);
  if (c->easy == nullptr || c->headers == nullptr) {
    close_client(c);
    return;
  }
  c->answer.limit = settings.max_answer_bytes;
  c->answer.may_keep = may_keep_answer;
  c->answer.owner = c;
  count_held_bytes(c);
  // A fallback row may answer whole where the first row streamed.
  c->answer.on_stream = nullptr;
  if (c->plan.is_streamed) {
    c->answer.on_stream = on_stream_bytes;
    c->answer.easy = c->easy.get();
    c->stream.out = &c->out;
    c->stream.fd = c->fd;
    c->stream.reader.assembly.events = dialect_of(c->plan.row).events;
    c->stream.reader.assembly.usage_holder = c->plan.row->stream_usage_holder;
    c->stream.reader.parser.max_bytes = settings.max_answer_bytes;
    c->stream.reader.assembly.max_bytes = settings.max_answer_bytes;
    c->stream.mask.secret = c->uses_daemon_key ? c->plan.token.data() : nullptr;
    c->stream.mask.secret_len = c->plan.token.len;
  }
  c->hook.on_done = on_transfer_done;
  c->attempt_url = url;
  const int64_t now = monotonic_ms();
  if (is_new_attempt) begin_attempt(&c->attempts, now);
  const long time_limit_ms =
      transfer_time_limit_ms(c->attempts, start == transfer_start::first, now);
  configure_transfer(c->easy, c->plan,
                     {.url = url,
                      .headers = header_lines(c->headers.get()),
                      .sink = &c->answer,
                      .errbuf = c->errbuf,
                      .private_data = &c->hook,
                      .time_limit_ms = time_limit_ms,
                      .fresh_connection = start == transfer_start::resend});
  dump_outgoing_request(c->fd, url,
                        c->plan.body ? c->plan.body.data() : nullptr);
  // While the provider answers, a hang-up stops the transfer.
  if (!set_interest(c, served_interest(c, c->interest & EPOLLOUT))) {
    close_client(c);
    return;
  }
  // A handle the engine did not take would never finish.
  c->in_transfer = true;
  if (!start_transfer(c->easy.get())) {
    c->in_transfer = false;
    close_client(c);
  }
}

// c's answer and unread reply bytes, as they are now, in the count of bytes
// held for all clients.
void count_held_bytes(client *c)
{
  count_held(&c->held, c->answer.bytes.size(), c->out.bytes_waiting());
}

// answer_sink::may_keep: a whole answer grows only while the daemon holds
// little enough for its clients.
static bool may_keep_answer(void *owner, size_t more)
{
  auto *c = static_cast<client *>(owner);
  count_held_bytes(c);
  return may_gather(&c->held, c->easy.get(), more);
}

// The row's circuit kept an attempt from its provider: the request goes to
// its next fallback row at once, or its reply says when the row is called
// again.
static void answer_open_circuit(client *c, int64_t wait_ms)
{
  debug_log("[DEBUG] Provider %s not called for fd=%d: its circuit is open\n",
            c->plan.row->name, c->fd);
  count_error(c->plan.row);
  next_attempt next =
      fall_back_past_open_circuit(&c->attempts, c->rows, monotonic_ms());
  if (next.step == next_step::fall_back) {
    move_to_fallback(c, std::move(next));
    return;
  }
  char text[192];
  describe_open_circuit(c->plan.row->name, wait_ms, text, sizeof text);
  finish_answer(c, 0, static_cast<double>((wait_ms + 999) / 1000), text);
}

// answer_sink::on_stream: the bytes of a streamed answer, read as they come.
static size_t on_stream_bytes(void *owner, const char *bytes, size_t len)
{
  auto *c = static_cast<client *>(owner);
  switch (relay_stream_bytes(&c->stream, bytes, len)) {
    case relay_result::paused:
      return CURL_WRITEFUNC_PAUSE;
    case relay_result::failed:
      c->answer.too_large = c->stream.reader.status == outcome::too_large;
      return 0;
    case relay_result::taken:
      break;
  }
  // Each delta goes out as soon as it is read; frames are gathered only when
  // several are already waiting.
  c->stream.in_write_callback = true;
  flush_output(c);
  c->stream.in_write_callback = false;
  return c->is_closing ? 0 : len;
}

// transfer_owner::on_done: the transfer ended, in success or failure.
static void on_transfer_done(void *owner, CURLcode result,
                             const char *bridge_failure)
{
  auto *c = static_cast<client *>(owner);
  c->in_transfer = false;
  end_gathering(&c->held);
  if (c->is_closing) {
    // Ended from inside its own write callback: nobody waits for it.
    c->easy.reset();
    return;
  }
  long status = 0;
  curl_easy_getinfo(c->easy.get(), CURLINFO_RESPONSE_CODE, &status);
  char scratch[64];
  const char *failure =
      bridge_failure != nullptr
          ? bridge_failure
          : describe_failure(result, c->errbuf, c->answer.too_large,
                             settings.max_answer_bytes, scratch,
                             sizeof scratch);
  dump_provider_answer(c->fd, c->plan.row->name, result, failure,
                       c->answer.bytes.data(), c->answer.bytes.size(),
                       c->plan.token);
  // An error answer's headers may say when to try again; they live as long
  // as the handle.
  double retry_after = NO_RETRY_HINT;
  if (failure == nullptr && !is_success_status(status) &&
      !answer_retry_after(c->easy.get(), &retry_after))
    retry_after = NO_RETRY_HINT;
  // An event stream that closed before its first event is a stream all the
  // same, one that ended before its end mark.
  const bool is_stream =
      c->stream.is_streaming || answer_is_event_stream(&c->answer);
  // The handle has served its purpose; the texts it pointed at stay.
  c->easy.reset();
  c->headers.reset();
  const attempt_end end = {result, status, retry_after, c->stream.is_streaming};
  if (bridge_failure == nullptr &&
      resend_refused_stream(&c->attempts, c->plan, end)) {
    // Routine for a server that closes a connection after so many streams:
    // no warning, and no record, as the provider answered nothing.
    debug_log(
        "[DEBUG] Provider %s refused the stream of fd=%d unanswered "
        "(%s): sending it once more\n",
        c->plan.row->name, c->fd, failure);
    forget_answer(c);
    start_upstream(c, c->attempt_url, transfer_start::resend);
    return;
  }
  const bool failed = failure != nullptr || status >= 400;
  if (failed) warn_failed_transfer(c->plan.row->name, status, failure);
  // A limit of the bridge's own says nothing of the provider.
  if (bridge_failure == nullptr)
    note_call_end(c->plan.row, result, status, monotonic_ms());
  if (bridge_failure == nullptr && try_another_attempt(c, end, failure)) return;
  // A row's error counts once per request, however many attempts it took.
  if (failed) count_error(c->plan.row);

  if (failure != nullptr)
    finish_answer(c, status, NO_RETRY_HINT, failure);
  else if (c->plan.kind == request_class::model_list)
    take_list_page(c, status, retry_after);
  else if (is_stream)
    finish_stream(c, status);
  else
    finish_answer(c, status, retry_after, nullptr);
}

// One line on the diagnostic channel for a transfer that failed: the
// provider and the HTTP status or transport error. Never the request's
// token or text.
void warn_failed_transfer(const char *provider, long status,
                          const char *failure)
{
  char syslog_text[CURL_ERROR_SIZE + 96];
  if (failure != nullptr)
    snprintf(syslog_text, sizeof syslog_text,
             "Warning: provider %s: transfer failed: %s", provider, failure);
  else
    snprintf(syslog_text, sizeof syslog_text, "Warning: provider %s: HTTP %ld",
             provider, status);
  char text[sizeof syslog_text + 1];
  snprintf(text, sizeof text, "%s\n", syslog_text);
  report_lifecycle(LOG_WARNING, text, syslog_text);
}

// Starts the next attempt of a failed one when the failure may pass and
// nothing has gone to the client: on the same row after a wait in the loop,
// or at once on the next fallback row. False when the failure is the answer.
static bool try_another_attempt(client *c, const attempt_end &end,
                                const char *failure)
{
  next_attempt next =
      choose_next_attempt(&c->attempts, c->plan, end, c->rows, monotonic_ms());
  if (next.step == next_step::reply) return false;
  // The record names the row that failed, before the plan moves on.
  write_attempt_record(c, failure != nullptr ? failure : c->answer.bytes.text(),
                       end.status);
  forget_answer(c);
  if (next.step == next_step::retry) {
    debug_log("[DEBUG] Trying provider %s again for fd=%d in %ld ms\n",
              c->plan.row->name, c->fd, static_cast<long>(next.wait_ms));
    arm_deadline(&c->retry_wait, next.wait_ms);
    return true;
  }
  debug_log("[DEBUG] Provider %s failed: fd=%d falls back to %s\n",
            c->plan.row->name, c->fd, next.plan.row->name);
  count_error(c->plan.row);
  move_to_fallback(c, std::move(next));
  return true;
}

// The request moves to the fallback row next planned, at once.
static void move_to_fallback(client *c, next_attempt next)
{
  count_request(next.plan.row);
  c->plan = std::move(next.plan);
  c->uses_daemon_key = next.uses_daemon_key;
  start_upstream(c, c->plan.url.get(), transfer_start::attempt);
}

// The answer sink forgets a failed transfer's bytes, for the next one.
static void forget_answer(client *c)
{
  c->answer.bytes.clear();
  count_held_bytes(c);
  c->answer.too_large = false;
  c->answer.reading = answer_sink::form::undecided;
}

static void on_retry_due(deadline *entry)
{
  client *c = static_cast<client_deadline *>(entry)->owner;
  if (c->hook.on_done == on_pass_through_done) {
    start_pass_through(c);
    return;
  }
  start_upstream(c, c->attempt_url, transfer_start::attempt);
}

// One page of a provider's model list has arrived: the next page is asked
// for, or the reply goes out.
static void take_list_page(client *c, long status, double retry_after)
{
  sized_text reply;
  const page_step step = take_model_list_page(
      &c->pages, c->plan.row, status, c->answer.bytes.text(),
      c->answer.bytes.size(), retry_after, &reply);
  c->answer.bytes.clear();
  switch (step) {
    case page_step::next_page:
      start_upstream(c, c->pages.next_url.get());
      return;
    case page_step::reply:
      send_reply(c, std::move(reply));
      return;
    case page_step::failed:
      close_client(c);
      return;
  }
}

// A streamed answer came to its end: its final frame follows the deltas.
static void finish_stream(client *c, long status)
{
  client_reply reply;
  answering_row fallback;
  const outcome built = final_stream_reply(
      &c->stream, c->plan.row, c->plan.kind, status, settings.max_answer_bytes,
      fallback_answering(c, &fallback), &reply);
  send_recorded_reply(c, status, built, std::move(reply));
}

// A whole answer, or a failed transfer (a stream that broke off included:
// it ends with the error form, like any failure).
static void finish_answer(client *c, long status, double retry_after,
                          const char *failure)
{
  // A stream that broke off still shows all the text that came, before its
  // error frame.
  if (failure != nullptr && c->stream.is_streaming &&
      !release_held_text(&c->stream)) {
    write_audit_record(c, COPY_FAILED_TEXT, status, nullptr);
    close_client(c);
    return;
  }
  // A relayed backend answer has its counts read before its bytes become
  // the reply; a chat's come with its reply.
  json_ptr relayed_usage;
  if (c->plan.kind == request_class::backend_chat)
    relayed_usage.reset(usage_from_body(c->answer.bytes.data(), c->plan.row));
  const bool has_body = c->answer.bytes.data() != nullptr;
  const size_t body_len = c->answer.bytes.size();
  sized_text answer_bytes = c->answer.bytes.release();
  answering_row fallback;
  const finished_transfer done = {
      .kind = c->plan.kind,
      .row = c->plan.row,
      .failure = failure,
      .status = status,
      .body = answer_bytes.data(),
      .body_len = body_len,
      .has_body = has_body,
      .owned_body = &answer_bytes,
      .retry_after = retry_after,
      .answered_by = fallback_answering(c, &fallback),
  };
  client_reply reply;
  const outcome built = reply_to_transfer(done, &reply);
  if (reply.usage == nullptr) reply.usage = std::move(relayed_usage);
  send_recorded_reply(c, status, built, std::move(reply));
}

// A reply from a fallback row says which row and model gave it: the row in
// *row, or null when the row asked answers.
static const answering_row *fallback_answering(const client *c,
                                               answering_row *row)
{
  if (c->attempts.fallback_model == nullptr) return nullptr;
  *row = {c->plan.row->name, c->attempts.fallback_model};
  return row;
}

// Sends the reply to an audited kind of request and writes its record; a
// reply that could not be made closes the connection, and the record says
// why.
static void send_recorded_reply(client *c, long status, outcome built,
                                client_reply reply)
{
  if (built != outcome::ok) {
    write_audit_record(c, COPY_FAILED_TEXT, status, reply.usage.get());
    close_client(c);
    return;
  }
  count_tokens(c->plan.row, reply.usage.get());
  // Only the row asked, answering in full, gives an answer worth keeping.
  if (c->cached.keeps_answer && reply.is_whole_answer &&
      c->attempts.fallback_model == nullptr && !c->is_cut_by_stop)
    keep_answer(c->cached.key, reply.payload, status,
                c->uses_daemon_key ? c->plan.token.data() : nullptr,
                c->plan.token.len);
  const sized_text &response =
      reply.audit_response ? reply.audit_response : reply.payload;
  write_audit_record(c, response.data(), status, reply.usage.get());
  send_reply(c, std::move(reply.payload));
}

// ---- writing the reply -----------------------------------------------------

// Sends payload as the one reply and ends the connection once it is out;
// closes at once when the frame cannot be made. An HTTP client's door
// writes the reply in its own form instead.
void send_reply(client *c, sized_text payload)
{
  // The daemon's key goes to no client, even when the provider echoes it in
  // its answer (an error message quoting the credential, say).
  if (c->uses_daemon_key)
    mask_secret(payload.text.get(), &payload.len, c->plan.token.data(),
                c->plan.token.len);
  if (c->http != nullptr) {
    answer_http(c, std::move(payload));
    return;
  }
  if (!c->out.push(std::move(payload))) {
    close_client(c);
    return;
  }
  c->state = phase::writing;
  flush_output(c);
}

// Writes what the socket takes. The connection ends once the final reply is
// out (or cannot go); delta frames leave it open for more.
void flush_output(client *c)
{
  // A flush started from inside another (libcurl handing over held bytes)
  // leaves the writing to the outer one.
  if (c->stream.is_flushing || c->is_closing) return;
  c->stream.is_flushing = true;
  bool progressed = false;
  flush_result result = c->out.flush(c->fd, &progressed);
  while (result == flush_result::done && c->stream.is_paused) {
    resume_stream(&c->stream, c->easy.get());
    bool more = false;
    result = c->out.flush(c->fd, &more);
    progressed = progressed || more;
  }
  if (result == flush_result::pending) resume_stream(&c->stream, c->easy.get());
  c->stream.is_flushing = false;
  count_held_bytes(c);

  if (result == flush_result::failed) {
    close_client(c);
    return;
  }
  if (result == flush_result::done && c->state == phase::writing) {
    end_after_reply(c);
    return;
  }
  if (result == flush_result::done) {
    // All frames so far are out; the stream goes on.
    disarm_deadline(&c->timeout);
    if (!set_interest(c, served_interest(c, 0))) close_client(c);
    return;
  }
  if (!set_interest(c, served_interest(c, EPOLLOUT))) {
    close_client(c);
    return;
  }
  if (settings.client_timeout_s > 0 && (progressed || !c->timeout.is_armed))
    arm_deadline(&c->timeout, settings.client_timeout_s * 1000);
}

// The whole reply is out. Bytes the client sent after its frame were never
// read (or only those that came with it), and closing a socket with unread
// input makes the kernel reset the connection: the client would read
// ECONNRESET after a complete reply instead of end of file. So when such
// bytes came, the write side is shut first (the client sees end of file at
// once) and the input is dropped until the client closes, or for a short
// while at most (nginx's lingering close). The daemon knows of them without
// asking the kernel: the reads of the frame take a byte past it when one is
// there, and input is watched while the request is served.
void end_after_reply(client *c)
{
  // An HTTP connection carries the next request, unless it said it would
  // not or the daemon is stopping.
  if (c->http != nullptr && !c->http->closes && !stop_requested) {
    next_http_request(c);
    return;
  }
  if (!c->input_after_frame || shutdown(c->fd, SHUT_WR) != 0 ||
      !set_interest(c, EPOLLIN)) {
    close_client(c);
    return;
  }
  c->state = phase::lingering;
  arm_deadline(&c->timeout, LINGER_MS);
  discard_input(c);
}

// Reads and drops what the client still sends; closes at its end of file,
// on an error, or once it has sent too much.
void discard_input(client *c)
{
  char scratch[16384];
  for (;;) {
    const ssize_t count = read(c->fd, scratch, sizeof scratch);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno == EAGAIN) return;
    if (count > 0) c->lingered += static_cast<size_t>(count);
    if (count <= 0 || c->lingered > LINGER_MAX_BYTES) {
      close_client(c);
      return;
    }
  }
}

// ---- closing ---------------------------------------------------------------

// Marks c closed: it gets no more events, its transfer stops, and its record
// is freed after the batch. Calling it again changes nothing.
void close_client(client *c)
{
  if (c->is_closing) return;
  debug_log("[DEBUG] Cleaning fd=%d\n", c->fd);
  c->is_closing = true;
  // free_client closes the socket after this batch, before the next wait.
  forget_closing_descriptor(c->fd);
  disarm_deadline(&c->timeout);
  disarm_deadline(&c->next_request);
  disarm_deadline(&c->stream_ping);
  // The provider was called and may bill the chat: its record says that the
  // client left before the reply (also while waiting to try again).
  if (c->in_transfer || c->retry_wait.is_armed) write_abandoned_record(c);
  record_request_usage(c, 0, nullptr, request_end::failed);
  disarm_deadline(&c->retry_wait);
  // Inside libcurl's write callback the handle cannot leave the engine: the
  // callback refuses the bytes instead, which ends the transfer at once.
  if (c->in_transfer && !c->stream.in_write_callback) stop_transfer(c);
  end_gathering(&c->held);
  c->next_closed = clients.closed;
  clients.closed = c;
}

// Takes c's transfer out of the engine before its end. libcurl keeps what a
// paused transfer is handed meanwhile, and a transfer that leaves while
// others still use its HTTP/2 connection leaves that behind, never freed:
// so a paused one is let go first, its bytes refused, and they go with it.
static void stop_transfer(client *c)
{
  if (c->stream.is_paused || c->held.is_held_back) {
    c->answer.is_abandoned = true;
    curl_easy_pause(c->easy.get(), CURLPAUSE_CONT);
  }
  end_gathering(&c->held);
  abort_transfer(c->easy.get());
  c->in_transfer = false;
}

void free_closed_clients()
{
  if (clients.closed == nullptr) return;
  while (clients.closed != nullptr) {
    client *c = clients.closed;
    clients.closed = c->next_closed;
    free_client(c);
  }
  if (clients.live == 0) on_daemon_idle();
  // A descriptor and a place are free again.
  if (!stop_requested &&
      clients.live < static_cast<size_t>(settings.max_clients)) {
    disarm_deadline(&clients.accept_retry);
    set_accepting(true);
  }
}

static void free_client(client *c)
{
  (c->prev != nullptr ? c->prev->next : clients.all) = c->next;
  if (c->next != nullptr) c->next->prev = c->prev;
  if (c->in_transfer) stop_transfer(c);
  close(c->fd);
  forget_pending_input(c);
  forget_held(&c->held);
  recount_input(&clients.input, &c->http_held, 0);
  limit_request_ended(&c->limit_hold);
  delete c;
  clients.live--;
}

// ---- stopping --------------------------------------------------------------

// A client whose request was not read (or not yet whole) is told at once
// that the daemon stops; what it still sends is dropped by the lingering
// close.
static void answer_unread_as_stopping(client *c)
{
  forget_pending_input(c);
  c->input_after_frame = true;
  if (c->http != nullptr) {
    refuse_http_as_stopping(c);
    return;
  }
  client_reply reply;
  // A failure's reply is the same whatever the request was.
  const finished_transfer stopped = {.kind = request_class::backend_chat,
                                     .row = nullptr,
                                     .failure = STOPPING_TEXT,
                                     .status = 0,
                                     .body = nullptr,
                                     .body_len = 0,
                                     .has_body = false};
  if (reply_to_transfer(stopped, &reply) != outcome::ok) {
    close_client(c);
    return;
  }
  send_reply(c, std::move(reply.payload));
}

// Ends c's request with the stopping error in its place: the error reply,
// or a stream's error frame after the deltas already sent, and its record.
// A reply already going out is left to finish.
static void cut_by_stop(client *c)
{
  if (c->is_closing) return;
  if (c->state == phase::reading) {
    answer_unread_as_stopping(c);
    return;
  }
  if (c->state != phase::waiting) return;
  long status = 0;
  if (c->in_transfer) {
    curl_easy_getinfo(c->easy.get(), CURLINFO_RESPONSE_CODE, &status);
    stop_transfer(c);
  }
  disarm_deadline(&c->retry_wait);
  end_gathering(&c->held);
  c->easy.reset();
  c->headers.reset();
  c->answer.bytes.clear();
  c->is_cut_by_stop = true;
  debug_log("[DEBUG] Stopping: request of fd=%d cut\n", c->fd);
  finish_answer(c, status, NO_RETRY_HINT, STOPPING_TEXT);
}

static void on_stop_end(deadline *) { clients.is_stop_over = true; }

// The grace is over (or a second stop signal came): every request still
// open gets its stopping reply, which has a moment to go out.
static void cut_open_requests()
{
  if (clients.are_requests_cut) return;
  clients.are_requests_cut = true;
  disarm_deadline(&clients.grace_end);
  size_t cut = 0;
  for (client *c = clients.all; c != nullptr; c = c->next) {
    if (c->is_closing || c->state == phase::writing ||
        c->state == phase::lingering)
      continue;
    cut_by_stop(c);
    cut++;
  }
  if (cut > 0) {
    char syslog_text[96];
    snprintf(syslog_text, sizeof syslog_text,
             "Warning: the stop ended %zu unfinished request%s", cut,
             cut == 1 ? "" : "s");
    char text[sizeof syslog_text + 1];
    snprintf(text, sizeof text, "%s\n", syslog_text);
    report_lifecycle(LOG_WARNING, text, syslog_text);
  }
  clients.stop_end.on_due = on_stop_end;
  arm_deadline(&clients.stop_end, STOPPING_REPLIES_MS);
}

static void on_grace_end(deadline *) { cut_open_requests(); }

// The loop goes on while a reply is still to go out (a lingering client has
// had all of its own), until the stop is over.
static bool stop_goes_on()
{
  // A second stop signal ends the grace at once.
  if (stop_requested > 1) cut_open_requests();
  if (clients.is_stop_over) return false;
  for (const client *c = clients.all; c != nullptr; c = c->next)
    if (!c->is_closing && c->state != phase::lingering) return true;
  return false;
}

void stop_accepting(bool answer_backlog)
{
  forget_descriptor(clients.listener);
  // The HTTP door's port takes nobody new either; its backlog is refused
  // when the caller closes it.
  if (clients.http_listener >= 0) forget_descriptor(clients.http_listener);
  clients.http_listener = -1;
  clients.is_accepting = false;
  disarm_deadline(&clients.accept_retry);
  for (client *c = clients.all; c != nullptr; c = c->next)
    if (c->state == phase::reading) answer_unread_as_stopping(c);
  for (int i = 0; answer_backlog && i < MAX_BACKLOG_ANSWERED; i++) {
    const int fd = accept4(clients.listener, nullptr, nullptr,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0) break;
    client *c = new_client(fd);
    if (c != nullptr) answer_unread_as_stopping(c);
  }
  // The caller closes the listener now.
  clients.listener = -1;
  free_closed_clients();
}

void drain_requests(int64_t grace_ms)
{
  clients.grace_end.on_due = on_grace_end;
  if (grace_ms > 0)
    arm_deadline(&clients.grace_end, grace_ms);
  else
    cut_open_requests();
  run_event_loop(free_closed_clients, stop_goes_on);
}

// ---- start and stop --------------------------------------------------------

bool start_serving(int listening_socket, int http_listening_socket)
{
  clients.listener = listening_socket;
  clients.http_listener = http_listening_socket;
  clients.accept_retry.on_due = on_accept_retry;
  set_held_cap(settings.max_held_bytes);
  start_answer_cache();
  // Accepting until the backlog is empty must not block the loop.
  const int flags = fcntl(clients.listener, F_GETFL);
  if (flags < 0 || fcntl(clients.listener, F_SETFL, flags | O_NONBLOCK) < 0)
    return false;
  // Accepted sockets inherit it: the sender's credentials come with each
  // read, the first of which tells who the client is (admit_peer). Without
  // it the kernel is asked for every client, as admit_peer does when none
  // came.
  const int pass_credentials = 1;
  if (setsockopt(clients.listener, SOL_SOCKET, SO_PASSCRED, &pass_credentials,
                 sizeof pass_credentials) != 0)
    debug_log("[WARN] Client credentials are asked for one by one\n");
  load_trust_store();
  timeval now{};
  if (wall_clock_now(&now) != 0 ||
      !format_started_time(now.tv_sec, clients.started_text))
    clients.started_text[0] = '\0';
  if (!watch_descriptor(clients.listener, EPOLLIN, on_listener_ready, nullptr))
    return false;
  // The TCP listener's registration carries a non-null owner, which tells
  // the two apart.
  if (clients.http_listener >= 0 &&
      !watch_descriptor(clients.http_listener, EPOLLIN, on_listener_ready,
                        &clients.http_listener))
    return false;
  clients.is_accepting = true;
  return true;
}

void stop_serving()
{
  for (client *c = clients.all; c != nullptr; c = c->next) close_client(c);
  free_closed_clients();
  if (clients.listener >= 0) forget_descriptor(clients.listener);
  if (clients.http_listener >= 0) forget_descriptor(clients.http_listener);
  clients.is_accepting = false;
  stop_idle_trims();
  close_peer_lookup();
  forget_kept_models();
  close_audit_sink();
  close_usage_ledger();
  release_transfer_setup();
  release_trust_store();
}
