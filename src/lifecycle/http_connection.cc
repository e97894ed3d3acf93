// The HTTP door's part of a client's connection. A client whose first bytes
// are an HTTP request line (or any client of the loopback TCP port) is
// served as HTTP/1.1 from then on: each request is read whole, turned into
// the request a framed client would send, and served on the same path
// (plan, attempts, transfer, stream relay, audit record); its reply is
// written in the form of the API it came in. The connection then carries
// the next request.
//
// Borrows the client's record from connection.cc, which still owns and
// frees it.
#include "lifecycle/http_connection.h"

#include <http_parser.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "common/byte_buffer.h"
#include "common/heap_text.h"
#include "common/json_helpers.h"
#include "common/json_reader.h"
#include "common/owned.h"
#include "common/report.h"
#include "common/secret_mask.h"
#include "common/settings.h"
#include "common/wall_clock.h"
#include "dialects/dialect.h"
#include "dialects/openai_chat/client_answer.h"
#include "dialects/openai_chat/client_request.h"
#include "http/cache_headers.h"
#include "http/door_response.h"
#include "http/door_settings.h"
#include "http/loopback_names.h"
#include "http/messages_request.h"
#include "http/model_name.h"
#include "http/openai_request.h"
#include "http/pass_through.h"
#include "http/reply_answer.h"
#include "http/response_writer.h"
#include "lifecycle/answer_sink.h"
#include "lifecycle/attempts.h"
#include "lifecycle/audit_records.h"
#include "lifecycle/audit_sink.h"
#include "lifecycle/client_record.h"
#include "lifecycle/counters.h"
#include "lifecycle/daemon_tables.h"
#include "lifecycle/easy_pool.h"
#include "lifecycle/frame_reader.h"
#include "lifecycle/header_lists.h"
#include "lifecycle/held_bytes.h"
#include "lifecycle/http_session.h"
#include "lifecycle/model_list_pages.h"
#include "lifecycle/output_queue.h"
#include "lifecycle/peer.h"
#include "lifecycle/stream_relay.h"
#include "lifecycle/tcp_peer.h"
#include "lifecycle/transfer_setup.h"
#include "loop/deadlines.h"
#include "loop/event_loop.h"
#include "loop/transfer_bridge.h"
#include "providers/providers.h"
#include "providers/row_table.h"
#include "reply/reply.h"
#include "request/key_set.h"
#include "request/request_id.h"
#include "request/request_plan.h"

// How long a stream in a dialect's own form may go without an event before
// a ping is sent.
static constexpr int64_t STREAM_PING_MS = 10000;

// Largest read of an HTTP client's bytes.
static constexpr size_t HTTP_READ_BYTES = 65536;

static void take_http_input(client *c);
static void serve_http_request(client *c);
static void list_next_row(client *c);

// Counts what an HTTP client holds of unfinished requests (bytes read ahead
// and the body being read) against the cap on all clients' unfinished
// input. False (c to be closed) past it.
static bool count_http_input(client *c)
{
  const http_session &session = *c->http;
  const size_t held =
      session.input.capacity() + session.reader.request.body.capacity();
  if (recount_client_input(&c->http_held, held)) return true;
  debug_log("[WARN] Unfinished requests hold too much memory: closing fd=%d\n",
            c->fd);
  return false;
}

// How the current request's answer goes out.
static response_form http_form(const client *c, double retry_after = -1)
{
  response_form form;
  form.closes = c->http->closes;
  form.omits_body = c->http->reader.request.method == HTTP_HEAD;
  form.retry_after = retry_after;
  // A dialect's clients read the id of their request from the answer's
  // head; it is the one the audit record carries. An answer from the cache
  // says so.
  http_session *session = c->http.get();
  char *fields = session->answer_fields;
  const size_t room = sizeof session->answer_fields;
  int len = 0;
  if (session->form != nullptr && c->request_id[0] != '\0')
    len = snprintf(fields, room, "request-id: req_%s\r\n", c->request_id);
  if (c->cached.is_hit && len >= 0 && static_cast<size_t>(len) < room)
    len += snprintf(fields + len, room - static_cast<size_t>(len),
                    "X-Velto-Cache: hit\r\n");
  if (len > 0 && static_cast<size_t>(len) < room)
    form.extra_fields = {fields, static_cast<size_t>(len)};
  return form;
}

// Sends bytes as the whole answer (or its last part) to the current
// request; closes at once when they could not be made or queued.
static void send_http_answer(client *c, sized_text bytes)
{
  if (!bytes || !c->out.push_raw(std::move(bytes))) {
    close_client(c);
    return;
  }
  c->state = phase::writing;
  flush_output(c);
}

static void send_http_error(client *c, const client_error &error,
                            double retry_after = -1,
                            std::string_view extra_fields = {})
{
  debug_log("[DEBUG] HTTP %d for fd=%d: %s\n", error.status, c->fd,
            error.message);
  response_form form = http_form(c, retry_after);
  if (!extra_fields.empty()) form.extra_fields = extra_fields;
  const dialect *client_form = c->http->form;
  if (client_form == nullptr) {
    send_http_answer(c, openai_error_response(error, form));
    return;
  }
  byte_buffer body;
  if (client_form->write_error(error.status, error.message, &body) !=
      outcome::ok) {
    close_client(c);
    return;
  }
  send_http_answer(
      c, json_response(error.status, {body.text(), body.size()}, form));
}

// The request could not be read: it is answered, and the connection ends
// (where the next request would begin is not known).
static void refuse_http_input(client *c)
{
  http_session *session = c->http.get();
  c->state = phase::waiting;
  disarm_deadline(&c->timeout);
  session->closes = true;
  // What the client still sends is dropped before the close (see
  // end_after_reply), so that it reads the refusal, not a reset.
  c->input_after_frame = true;
  client_error error;
  set_client_error(&error, session->reader.refusal_status, nullptr, nullptr,
                   "%s", session->reader.refusal_why);
  if (session->reader.refusal_status == 405)
    send_http_error(c, error, -1, "Allow: GET, POST\r\n");
  else
    send_http_error(c, error);
}

// The daemon stops: a request not read whole, or a connection waiting for
// its next one, is told so (one that sent nothing yet is closed).
void refuse_http_as_stopping(client *c)
{
  http_session *session = c->http.get();
  if (session->input.size() == 0 && session->reader.taken == 0) {
    close_client(c);
    return;
  }
  c->state = phase::waiting;
  session->closes = true;
  client_error error;
  set_client_error(&error, 503, nullptr, nullptr, "%s", STOPPING_TEXT);
  send_http_error(c, error);
}

// A request the plan refused (a credential unfit for a header line, or
// memory running out).
void refuse_http_plan(client *c, refusal why)
{
  client_error error;
  if (why == refusal::out_of_memory)
    set_client_error(&error, 500, nullptr, nullptr, "out of memory");
  else
    set_client_error(&error, 400, nullptr, nullptr,
                     "the request cannot be sent: %s",
                     why == refusal::invalid_token
                         ? "the credential holds control characters"
                         : "it is not a chat");
  send_http_error(c, error);
}

// What the answer's objects repeat. A fallback row that took the request
// names the model from then on.
static openai_answer_names answer_names(client *c)
{
  http_session *session = c->http.get();
  if (c->attempts.fallback_model != nullptr && !session->names_fallback) {
    session->names_fallback = true;
    const size_t row_len = strlen(c->plan.row->name);
    const size_t model_len = strlen(c->attempts.fallback_model);
    auto *id = static_cast<char *>(malloc(row_len + model_len + 2));
    if (id != nullptr) {
      snprintf(id, row_len + model_len + 2, "%s/%s", c->plan.row->name,
               c->attempts.fallback_model);
      session->model_id.reset(id);
    }
  }
  const char *model = session->model_id ? session->model_id.get() : "";
  return {session->id, session->created, model,
          c->plan.row->counts_cached_apart};
}

// The head of an event stream, once; false when it could not be queued.
static bool begin_http_stream(client *c)
{
  http_session *session = c->http.get();
  if (session->head_sent) return true;
  sized_text head = event_stream_head(http_form(c));
  if (!head || !c->out.push_raw(std::move(head))) return false;
  session->head_sent = true;
  return true;
}

// The same for a client of a dialect's own form, with how the answering
// row counts its input.
static client_answer_names form_names(client *c)
{
  const openai_answer_names names = answer_names(c);
  client_answer_names named = {c->http->id, names.model.data(), names.created};
  named.input_includes_cached = dialect_of(c->plan.row).input_includes_cached;
  return named;
}

// stream_relay::on_text: a text delta as an event of the client's form (a
// chat.completion.chunk, unless a dialect's door took the request), after
// the stream's head for the first.
static bool on_http_text(void *owner, const char *text, size_t len)
{
  auto *c = static_cast<client *>(owner);
  http_session *session = c->http.get();
  if (!begin_http_stream(c)) return false;
  byte_buffer event;
  if (session->form != nullptr) {
    if (session->form->write_stream_text(&session->stream, form_names(c), text,
                                         len, &event) != outcome::ok)
      return false;
    arm_deadline(&c->stream_ping, STREAM_PING_MS);
  } else if (!append_openai_text_event(&event, answer_names(c), {text, len},
                                       !session->text_sent)) {
    return false;
  }
  session->text_sent = true;
  sized_text chunk = event_chunk({event.text(), event.size()}, false);
  return chunk && c->out.push_raw(std::move(chunk));
}

// The events that end a stream, from its final reply, and the body's end.
static void end_http_stream(client *c, std::string_view reply)
{
  http_session *session = c->http.get();
  byte_buffer events;
  stream_end_options options;
  options.with_role = !session->text_sent;
  options.with_text = !session->text_sent;
  options.with_usage = session->include_usage;
  if (append_openai_stream_end(&events, reply, answer_names(c), options) !=
      outcome::ok) {
    close_client(c);
    return;
  }
  send_http_answer(c, event_chunk({events.text(), events.size()}, true));
}

// A chat's reply: a chat.completion object, the end of its event stream,
// or an error with the provider's status. A streamed request whose answer
// failed before any event went out gets the error as a whole answer too.
static void answer_http_chat(client *c, std::string_view reply)
{
  http_session *session = c->http.get();
  if (session->head_sent) {
    end_http_stream(c, reply);
    return;
  }
  chat_outcome ended;
  if (read_chat_outcome(reply, &ended) != outcome::ok) {
    close_client(c);
    return;
  }
  if (ended.is_error) {
    send_http_error(c, ended.error, ended.retry_after);
    return;
  }
  if (session->is_streamed) {
    // One whole answer to a streamed request: its stream begins now.
    if (!begin_http_stream(c)) {
      close_client(c);
      return;
    }
    end_http_stream(c, reply);
    return;
  }
  byte_buffer body;
  if (append_openai_completion(&body, reply, answer_names(c)) != outcome::ok) {
    close_client(c);
    return;
  }
  send_http_answer(
      c, json_response(200, {body.text(), body.size()}, http_form(c)));
}

// Why a successful answer reaches a client of a dialect's own form as an
// error: its form has no place for it.
static constexpr const char *UNWRITABLE_ANSWER_TEXT =
    "the provider's answer cannot be written in this form: a tool call's "
    "arguments are not a JSON object";

// The ping of a stream in a dialect's own form that has been quiet, and
// the next one's time.
void on_stream_ping_due(deadline *entry)
{
  client *c = static_cast<client_deadline *>(entry)->owner;
  http_session *session = c->http.get();
  if (c->is_closing || session == nullptr || session->form == nullptr ||
      !session->head_sent || !c->in_transfer)
    return;
  byte_buffer event;
  if (session->form->write_stream_ping(&session->stream, &event) !=
      outcome::ok) {
    close_client(c);
    return;
  }
  sized_text chunk = event_chunk({event.text(), event.size()}, false);
  if (!chunk || !c->out.push_raw(std::move(chunk))) {
    close_client(c);
    return;
  }
  flush_output(c);
  if (!c->is_closing) arm_deadline(&c->stream_ping, STREAM_PING_MS);
}

// The end of a stream in the client's form, from its final reply: what the
// text deltas did not carry and the end mark, or an error event in its
// place when the answer failed or cannot be put into the form.
static void end_form_stream(client *c, const chat_outcome &ended,
                            std::string_view reply)
{
  http_session *session = c->http.get();
  const dialect &form = *session->form;
  byte_buffer events;
  outcome written = outcome::declined;
  reply_answer read;
  if (!ended.is_error) {
    written = read_reply_answer(reply, &read);
    if (written == outcome::ok)
      written = form.write_stream_end(&session->stream, read.answer,
                                      form_names(c), &events);
  }
  if (written == outcome::declined)
    written = form.write_stream_error(
        &session->stream, ended.is_error ? ended.error.status : 502,
        ended.is_error ? ended.error.message : UNWRITABLE_ANSWER_TEXT, &events);
  if (written != outcome::ok) {
    close_client(c);
    return;
  }
  disarm_deadline(&c->stream_ping);
  send_http_answer(c, event_chunk({events.text(), events.size()}, true));
}

// A chat's reply to a client of a dialect's own form: its answer object,
// the end of its stream, or an error with the provider's status.
static void answer_http_form(client *c, std::string_view reply)
{
  http_session *session = c->http.get();
  chat_outcome ended;
  if (read_chat_outcome(reply, &ended) != outcome::ok) {
    close_client(c);
    return;
  }
  if (session->head_sent) {
    end_form_stream(c, ended, reply);
    return;
  }
  if (ended.is_error) {
    send_http_error(c, ended.error, ended.retry_after);
    return;
  }
  if (session->is_streamed) {
    // One whole answer to a streamed request: its stream begins now.
    if (!begin_http_stream(c)) {
      close_client(c);
      return;
    }
    end_form_stream(c, ended, reply);
    return;
  }
  reply_answer read;
  byte_buffer body;
  outcome written = read_reply_answer(reply, &read);
  if (written == outcome::ok)
    written = session->form->write_answer(read.answer, form_names(c), &body);
  if (written == outcome::declined) {
    client_error error;
    set_client_error(&error, 502, nullptr, nullptr, "%s",
                     UNWRITABLE_ANSWER_TEXT);
    send_http_error(c, error);
    return;
  }
  if (written != outcome::ok) {
    close_client(c);
    return;
  }
  send_http_answer(
      c, json_response(200, {body.text(), body.size()}, http_form(c)));
}

// The client's own credential (a bearer token, or an x-api-key), into the
// request as its token; none: the request goes as it is.
static bool add_client_credential(json_object *request,
                                  const http_request &http)
{
  std::string_view value;
  std::string_view token;
  if (http_field_value(http, "authorization", &value)) {
    const std::string_view scheme = "bearer ";
    if (value.size() > scheme.size() &&
        strncasecmp(value.data(), scheme.data(), scheme.size()) == 0)
      token = value.substr(scheme.size());
  }
  if (token.empty() && http_field_value(http, "x-api-key", &value))
    token = value;
  if (token.empty()) return true;
  return add_member(
      request, "token",
      json_object_new_string_len(token.data(), static_cast<int>(token.size())));
}

// The row a bare model name goes to, in the table in force; null: none.
static const provider_entry *door_default_row()
{
  return door_config.default_row != nullptr
             ? find_provider(door_config.default_row)
             : nullptr;
}

// POST /v1/chat/completions: the body becomes the request a framed chat
// would send, to the row its model names.
static void serve_http_chat(client *c)
{
  http_session *session = c->http.get();
  const http_request &request = session->reader.request;
  openai_request read;
  client_error error;
  switch (read_openai_request({request.body.text(), request.body.size()},
                              door_default_row(), &read, &error)) {
    case outcome::ok:
      break;
    case outcome::declined:
      send_http_error(c, error);
      return;
    default:
      close_client(c);
      return;
  }
  // The backend's chats are relayed in its own form, which is not OpenAI's.
  if (classify_request(false, false, read.row) !=
      request_class::translated_chat) {
    set_client_error(&error, 400, "model_not_found", "model",
                     "%s answers in its own form: use /%s/… instead",
                     read.row->name, read.row->name);
    send_http_error(c, error);
    return;
  }
  // Tools refuse to start without some key: a client's key counts only for
  // a row the daemon holds none for, so a dummy never displaces the
  // daemon's own.
  if (!row_has_daemon_key(read.row) &&
      !add_client_credential(read.request.get(), request)) {
    close_client(c);
    return;
  }
  session->model_id = std::move(read.model_id);
  session->is_streamed = read.is_streamed;
  session->include_usage = read.include_usage;
  read_cache_headers(request, &session->cache, &session->cache_max_age_ms);
  char id[REQUEST_ID_LEN + 1];
  if (!make_request_id(id)) id[0] = '\0';
  snprintf(session->id, sizeof session->id, "chatcmpl-%s", id);
  session->created = static_cast<int64_t>(time(nullptr));
  c->stream.on_text = on_http_text;
  c->stream.text_owner = c;
  serve_request_object(c, std::move(read.request));
}

static void relay_messages(client *c, messages_request *read,
                           const char *endpoint_rest);

// POST /v1/messages/count_tokens: only a row of the messages form counts a
// request's tokens; for any other the answer says so, with no count made
// up.
static void serve_count_tokens(client *c)
{
  http_session *session = c->http.get();
  const http_request &request = session->reader.request;
  messages_request read;
  request_error refused;
  client_error error;
  const outcome got =
      read_messages_request({request.body.text(), request.body.size()},
                            door_default_row(), false, &read, &refused);
  session->form = read.form;
  if (got == outcome::declined) {
    set_client_error(&error, 400, nullptr, nullptr, "%s",
                     request_error_words(refused));
    send_http_error(c, error);
    return;
  }
  if (got != outcome::ok) {
    close_client(c);
    return;
  }
  if (!read.is_relayed) {
    set_client_error(&error, 404, nullptr, nullptr,
                     "%s counts no tokens: only a row of the messages form "
                     "(anthropic) answers count_tokens",
                     read.row->name);
    send_http_error(c, error);
    return;
  }
  relay_messages(c, &read, "/count_tokens");
}

// POST /v1/messages: to a row of another dialect, the body becomes the chat
// a framed client would send, and its answer is written in the messages
// form.
static void serve_http_messages(client *c)
{
  http_session *session = c->http.get();
  const http_request &request = session->reader.request;
  // The request's id is named in every answer, refusals included, and the
  // audit record carries the same.
  if (!make_request_id(c->request_id)) c->request_id[0] = '\0';
  snprintf(session->id, sizeof session->id, "msg_%s", c->request_id);
  messages_request read;
  request_error refused;
  client_error error;
  const outcome got =
      read_messages_request({request.body.text(), request.body.size()},
                            door_default_row(), true, &read, &refused);
  session->form = read.form;
  if (got == outcome::declined) {
    set_client_error(&error, 400, nullptr, nullptr, "%s",
                     request_error_words(refused));
    send_http_error(c, error);
    return;
  }
  if (got != outcome::ok) {
    close_client(c);
    return;
  }
  if (read.is_relayed) {
    relay_messages(c, &read, "");
    return;
  }
  // The backend's chats are relayed in its own form.
  if (classify_request(false, false, read.row) !=
      request_class::translated_chat) {
    set_client_error(&error, 400, nullptr, nullptr,
                     "%s answers in its own form: use /%s/… instead",
                     read.row->name, read.row->name);
    send_http_error(c, error);
    return;
  }
  if (!row_has_daemon_key(read.row) &&
      !add_client_credential(read.request.get(), request)) {
    close_client(c);
    return;
  }
  session->model_id = std::move(read.model_id);
  session->is_streamed = read.is_streamed;
  session->created = static_cast<int64_t>(time(nullptr));
  read_cache_headers(request, &session->cache, &session->cache_max_age_ms);
  c->stream.on_text = on_http_text;
  c->stream.text_owner = c;
  serve_request_object(c, std::move(read.request));
}

// ---- the door's model lists
// --------------------------------------------------
//
// GET /v1/models asks every row the daemon may use (it holds a key, or the
// row needs none) in turn, each through the model-list path a framed
// request takes; a row that fails is left out, and a row's list is kept for
// MODEL_LIST_KEPT_MS. GET /v1/models/{id} asks only the row its id names.

static bool may_list_row(const provider_entry *row)
{
  return row->needs_no_key || row_has_daemon_key(row);
}

// The one model asked for, or null for the whole list.
static bool wants_one_model(const http_session *session)
{
  return session->route.route == http_route::model;
}

// Adds the names of row's list (a JSON array) that the request wants.
static bool add_listed_models(client *c, const provider_entry *row,
                              json_object *names)
{
  http_session *session = c->http.get();
  model_choice wanted;
  if (wants_one_model(session) &&
      !choose_model_row({session->wanted.text(), session->wanted.size()},
                        nullptr, &wanted))
    return true;
  if (session->model_ids == nullptr) {
    session->model_ids.reset(json_object_new_array());
    if (session->model_ids == nullptr) {
      close_client(c);
      return false;
    }
  }
  const size_t count = json_object_array_length(names);
  for (size_t i = 0; i < count; i++) {
    json_object *name = json_object_array_get_idx(names, i);
    if (!is_string(name)) continue;
    const std::string_view model(
        json_object_get_string(name),
        static_cast<size_t>(json_object_get_string_len(name)));
    if (wants_one_model(session) &&
        (model != wanted.model ||
         json_object_array_length(session->model_ids.get()) > 0))
      continue;
    byte_buffer id;
    if (!id.append(row->name, strlen(row->name)) || !id.append("/", 1) ||
        !id.append(model.data(), model.size()) ||
        !append_element(session->model_ids.get(),
                        json_object_new_string_len(
                            id.data(), static_cast<int>(id.size())))) {
      close_client(c);
      return false;
    }
  }
  return true;
}

// The list gathered in the client's form: OpenAI's, or a dialect's.
static bool write_model_list(const http_session *session, byte_buffer *out)
{
  json_object *ids = session->model_ids.get();
  const size_t count = ids != nullptr ? json_object_array_length(ids) : 0;
  if (session->form != nullptr) {
    json_ptr none;
    if (ids == nullptr) none.reset(ids = json_object_new_array());
    return ids != nullptr &&
           session->form->write_model_list(ids, out) == outcome::ok;
  }
  byte_buffer models;
  for (size_t i = 0; i < count; i++) {
    const std::string_view id(
        json_object_get_string(json_object_array_get_idx(ids, i)));
    const size_t slash = id.find('/');
    if ((i > 0 && !models.append(",", 1)) ||
        !append_openai_model(&models, id.substr(0, slash),
                             id.substr(slash + 1)))
      return false;
  }
  return append_openai_model_list(out, {models.text(), models.size()});
}

// One row's list came back through send_reply: its names (or nothing, when
// the row failed), then the next row.
static void take_listed_models(client *c, std::string_view reply)
{
  http_session *session = c->http.get();
  const provider_entry *row = session->listed_rows[session->next_row];
  const json_ptr value = read_json_value(reply.data(), reply.size());
  json_object *names = typed_member(value.get(), "models", json_type_array);
  if (names != nullptr) {
    keep_row_models(row, names, monotonic_ms());
    if (!add_listed_models(c, row, names)) return;
  } else {
    debug_log("[DEBUG] Model list of %s left out for fd=%d: %.*s\n", row->name,
              c->fd, static_cast<int>(reply.size()), reply.data());
  }
  session->next_row++;
  list_next_row(c);
}

// Every row asked: the list, or the one model (404 when no row has it).
static void finish_model_list(client *c)
{
  http_session *session = c->http.get();
  byte_buffer body;
  json_object *ids = session->model_ids.get();
  if (wants_one_model(session)) {
    if (ids == nullptr || json_object_array_length(ids) == 0) {
      client_error error;
      set_client_error(&error, 404, "model_not_found", "model",
                       "The model '%s' does not exist or you do not have "
                       "access to it.",
                       session->wanted.text());
      send_http_error(c, error);
      return;
    }
    const std::string_view id(
        json_object_get_string(json_object_array_get_idx(ids, 0)));
    const size_t slash = id.find('/');
    const bool written =
        session->form != nullptr
            ? session->form->write_model(id.data(), &body) == outcome::ok
            : append_openai_model(&body, id.substr(0, slash),
                                  id.substr(slash + 1));
    if (!written) {
      close_client(c);
      return;
    }
  } else if (!write_model_list(session, &body)) {
    close_client(c);
    return;
  }
  send_http_answer(
      c, json_response(200, {body.text(), body.size()}, http_form(c)));
}

static void reset_exchange(client *c);

// Asks the next row that is to be asked, takes a kept list instead where
// one is fresh, and ends the list after the last.
static void list_next_row(client *c)
{
  http_session *session = c->http.get();
  model_choice wanted;
  const bool is_one = wants_one_model(session);
  if (is_one &&
      !choose_model_row({session->wanted.text(), session->wanted.size()},
                        nullptr, &wanted)) {
    finish_model_list(c);
    return;
  }
  // The rows in force as the list began, all the way: a reload while it is
  // gathered changes none of them.
  if (!session->listed_rows) session->listed_rows = pin_rows();
  const int64_t now = monotonic_ms();
  for (; session->next_row < session->listed_rows.size(); session->next_row++) {
    const provider_entry *row = session->listed_rows[session->next_row];
    if ((is_one && row != wanted.row) || !may_list_row(row)) continue;
    json_object *kept = kept_row_models(row, now);
    if (kept != nullptr) {
      if (!add_listed_models(c, row, kept)) return;
      continue;
    }
    json_ptr request(json_object_new_object());
    if (request == nullptr ||
        !add_member(request.get(), "provider",
                    json_object_new_string(row->name)) ||
        !add_member(request.get(), "list_models", json_object_new_boolean(1))) {
      close_client(c);
      return;
    }
    // The previous row's plan and transfer make way.
    reset_exchange(c);
    const row_lookup_scope listed(session->listed_rows);
    serve_request_object(c, std::move(request));
    return;
  }
  finish_model_list(c);
}

static void start_model_list(client *c)
{
  http_session *session = c->http.get();
  session->form = messages_list_form(session->reader.request);
  if (wants_one_model(session) &&
      !percent_decode(session->route.rest, &session->wanted)) {
    client_error error;
    set_client_error(&error, 404, "model_not_found", "model",
                     "The model id is not a valid path segment.");
    send_http_error(c, error);
    return;
  }
  session->next_row = 0;
  list_next_row(c);
}

// ---- the door's pass-through
// -------------------------------------------------
//
// /<row>/... goes to the row's host as it came: its method, its body, the
// client's header fields less this hop's and less its credentials, and the
// daemon's key in the row's own credential field (the client's own only for
// a row the daemon holds no key for). The answer comes back as it arrives:
// its status and fields less its hop's, then its body in chunks, the
// transfer waiting while the client is slow to read. A failure before any
// answer byte reached the client is tried again, as retries allow, only for
// a request that may be repeated or that was refused before it was sent.
// One audit record per request, with the counts a JSON or event-stream
// answer of the row's dialect carries.

// Bytes of a JSON answer kept beside the relay, for its counts.
static constexpr size_t RELAYED_KEPT_BYTES = 1 << 20;

// The answer's status and fields, from the handle, as the head of a chunked
// response (none for a HEAD request or a status that has no body).
static bool relay_answer_head(client *c)
{
  http_session *session = c->http.get();
  long status = 0;
  curl_easy_getinfo(c->easy.get(), CURLINFO_RESPONSE_CODE, &status);
  byte_buffer fields;
  curl_header *field = nullptr;
  while ((field = curl_easy_nextheader(c->easy.get(), CURLH_HEADER, -1,
                                       field)) != nullptr) {
    if (!relays_answer_field(field->name)) continue;
    if (!fields.append(field->name, strlen(field->name)) ||
        !fields.append(": ", 2) ||
        !fields.append(field->value, strlen(field->value)) ||
        !fields.append("\r\n", 2))
      return false;
  }
  if (c->uses_daemon_key && fields.data() != nullptr) {
    size_t len = fields.size();
    mask_secret(fields.data(), &len, c->plan.token.data(), c->plan.token.len);
    fields.truncate(len);
  }
  const bool has_body = session->reader.request.method != HTTP_HEAD &&
                        status != 204 && status != 304;
  http_head head;
  head.status = static_cast<int>(status);
  head.is_chunked = has_body;
  head.has_no_body = !has_body;
  head.closes = session->closes;
  head.extra_fields = {fields.text(), fields.size()};
  byte_buffer out;
  if (!append_http_head(&out, head)) return false;
  session->head_sent = true;
  session->relays_body = has_body;
  return c->out.push_raw(out.release());
}

// masked_piece_handler: a piece of the relayed body, as one chunk.
static bool queue_relayed_piece(void *user, const char *text, size_t len)
{
  auto *c = static_cast<client *>(user);
  if (!c->http->relays_body) return true;
  sized_text chunk = event_chunk({text, len}, false);
  return chunk && c->out.push_raw(std::move(chunk));
}

// stream_delta_handler: the counts are all a relayed stream is read for.
static bool ignore_delta(void *, const char *, size_t) { return true; }

// answer_sink::on_stream: the relayed answer's bytes as they come.
static size_t on_relayed_bytes(void *owner, const char *bytes, size_t len)
{
  auto *c = static_cast<client *>(owner);
  http_session *session = c->http.get();
  if (c->out.bytes_waiting() >= STREAM_PAUSE_BYTES) {
    c->stream.is_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (!session->head_sent) {
    const char *type = nullptr;
    curl_easy_getinfo(c->easy.get(), CURLINFO_CONTENT_TYPE, &type);
    session->relays_events =
        type != nullptr && strncasecmp(type, "text/event-stream", 17) == 0;
    if (!relay_answer_head(c)) return 0;
    c->stream.is_streaming = true;
  }
  // What the counts are read from: the events, or the start of a whole
  // answer.
  if (session->relays_events) {
    if (c->stream.reader.status == outcome::ok)
      static_cast<void>(
          stream_reader_feed(&c->stream.reader, bytes, len, ignore_delta, c));
  } else if (session->kept.size() < RELAYED_KEPT_BYTES) {
    const size_t room = RELAYED_KEPT_BYTES - session->kept.size();
    if (!session->kept.append(bytes, len < room ? len : room)) return 0;
  }
  if (!mask_piece(&c->stream.mask, bytes, len, queue_relayed_piece, c))
    return 0;
  c->stream.in_write_callback = true;
  flush_output(c);
  c->stream.in_write_callback = false;
  return c->is_closing ? 0 : len;
}

// The counts the relayed answer carried, in the row's dialect: a new
// reference, or null.
static json_object *relayed_usage(client *c)
{
  http_session *session = c->http.get();
  const dialect &form = dialect_of(c->plan.row);
  if (form.read_usage == nullptr) return nullptr;
  if (!session->relays_events) {
    const json_ptr answer =
        read_json_value(session->kept.text(), session->kept.size());
    return answer != nullptr ? form.read_usage(answer.get()) : nullptr;
  }
  if (c->stream.reader.status == outcome::ok)
    static_cast<void>(stream_reader_finish(&c->stream.reader, ignore_delta, c));
  const json_ptr answer(stream_assembly_answer(&c->stream.reader.assembly));
  return answer != nullptr ? form.read_usage(answer.get()) : nullptr;
}

// A messages stream relayed from a row of that form that broke off, or
// ended before its end mark, ends with the form's error event and then the
// body's end, so that the client never takes it for a whole answer. False
// when the relay is none such (it is cut as any relay is) or the event
// could not be queued.
static bool end_relayed_stream_in_error(client *c, const char *why)
{
  http_session *session = c->http.get();
  if (session->form == nullptr || !session->relays_events ||
      !session->relays_body)
    return false;
  byte_buffer event;
  if (!flush_masked_pieces(&c->stream.mask, queue_relayed_piece, c) ||
      session->form->write_stream_error(&session->stream, 502, why, &event) !=
          outcome::ok)
    return false;
  sized_text chunk = event_chunk({event.text(), event.size()}, true);
  return chunk && c->out.push_raw(std::move(chunk));
}

// transfer_owner::on_done for a relayed request.
void on_pass_through_done(void *owner, CURLcode result,
                          const char *bridge_failure)
{
  auto *c = static_cast<client *>(owner);
  http_session *session = c->http.get();
  c->in_transfer = false;
  end_gathering(&c->held);
  if (c->is_closing) {
    c->easy.reset();
    return;
  }
  long status = 0;
  curl_easy_getinfo(c->easy.get(), CURLINFO_RESPONSE_CODE, &status);
  char scratch[64];
  const char *failure = bridge_failure != nullptr
                            ? bridge_failure
                            : describe_failure(result, c->errbuf, false, 0,
                                               scratch, sizeof scratch);
  // An answer without a body still has its head to send.
  const bool head_missing = failure == nullptr && !session->head_sent;
  if (head_missing && !relay_answer_head(c)) {
    close_client(c);
    return;
  }
  c->easy.reset();
  if (failure != nullptr && !session->head_sent) {
    // Embeddings change nothing: asking again is safe.
    // A chat may be sent again, as a framed one is.
    const bool may_repeat =
        is_idempotent_method(session->reader.request.method) ||
        session->route.route == http_route::embeddings ||
        session->route.route == http_route::messages ||
        result == CURLE_COULDNT_CONNECT;
    const int64_t wait_ms = relay_retry_wait_ms(session->attempts_made);
    if (bridge_failure == nullptr && may_repeat && wait_ms >= 0) {
      debug_log("[DEBUG] Relaying for fd=%d again in %ld ms: %s\n", c->fd,
                static_cast<long>(wait_ms), failure);
      arm_deadline(&c->retry_wait, wait_ms);
      return;
    }
    warn_failed_transfer(c->plan.row->name, 0, failure);
    count_error(c->plan.row);
    write_audit_record(c, failure, 0, nullptr);
    client_error error;
    set_client_error(&error,
                     strstr(failure, "timed out") != nullptr ? 504 : 502,
                     nullptr, nullptr, "Provider error: %s", failure);
    send_http_error(c, error);
    return;
  }
  if (status >= 400) {
    warn_failed_transfer(c->plan.row->name, status, nullptr);
    count_error(c->plan.row);
  }
  const json_ptr usage(relayed_usage(c));
  count_tokens(c->plan.row, usage.get());
  write_audit_record(c, failure, failure != nullptr ? 0 : status, usage.get());
  if (failure != nullptr) {
    // Cut after its head: the chunked body ends without its last chunk,
    // so that the client sees an incomplete answer.
    debug_log("[DEBUG] Relay to fd=%d cut: %s\n", c->fd, failure);
    c->http->closes = true;
    end_relayed_stream_in_error(c, failure);
    c->state = phase::writing;
    flush_output(c);
    return;
  }
  if (session->relays_events && c->stream.reader.status == outcome::ok &&
      !stream_assembly_is_finished(&c->stream.reader.assembly) &&
      end_relayed_stream_in_error(c, STREAM_CUT_SHORT_TEXT)) {
    c->state = phase::writing;
    flush_output(c);
    return;
  }
  if (!flush_masked_pieces(&c->stream.mask, queue_relayed_piece, c)) {
    close_client(c);
    return;
  }
  sized_text end;
  if (session->relays_body) {
    byte_buffer last;
    if (!append_http_last_chunk(&last)) {
      close_client(c);
      return;
    }
    end = last.release();
  }
  if (!end) {
    c->state = phase::writing;
    flush_output(c);
    return;
  }
  send_http_answer(c, std::move(end));
}

void start_pass_through(client *c)
{
  http_session *session = c->http.get();
  const http_request &request = session->reader.request;
  session->attempts_made++;
  c->easy = take_easy_handle();
  if (c->easy == nullptr) {
    close_client(c);
    return;
  }
  c->answer = answer_sink{};
  c->answer.on_stream = on_relayed_bytes;
  c->answer.streams_every_answer = true;
  c->answer.owner = c;
  c->answer.easy = c->easy.get();
  c->stream.out = &c->out;
  c->stream.fd = c->fd;
  c->hook.on_done = on_pass_through_done;
  const bool has_own_body = static_cast<bool>(session->relay_body);
  configure_pass_through(
      c->easy,
      {.url = session->pass_url.get(),
       .method = http_method_str(static_cast<http_method>(request.method)),
       .has_body = has_own_body || request.body.data() != nullptr ||
                   request.method == HTTP_POST,
       .body = has_own_body ? session->relay_body.data() : request.body.text(),
       .body_len = has_own_body ? session->relay_body.len : request.body.size(),
       .headers = session->pass_headers.get(),
       .sink = &c->answer,
       .errbuf = c->errbuf,
       .private_data = &c->hook,
       .time_limit_ms = 0});
  debug_log("[DEBUG] Relaying %s for fd=%d to %s\n",
            http_method_str(static_cast<http_method>(request.method)), c->fd,
            c->plan.row->name);
  if (!set_interest(c, served_interest(c, c->interest & EPOLLOUT))) {
    close_client(c);
    return;
  }
  c->in_transfer = true;
  if (!start_transfer(c->easy.get())) {
    c->in_transfer = false;
    close_client(c);
  }
}

// The header fields that go on: the client's, less this hop's and its
// credentials when the daemon sends its own key, then that key's lines.
static bool build_relayed_fields(client *c, const char *daemon_key)
{
  http_session *session = c->http.get();
  const http_request &request = session->reader.request;
  curl_slist *list = nullptr;
  size_t offset = 0;
  http_field field;
  bool has_type = false;
  bool has_accept = false;
  while (http_next_field(request, &offset, &field)) {
    if (!forwards_request_field(field.name, daemon_key == nullptr)) continue;
    has_type = has_type || field.name == "content-type";
    has_accept = has_accept || field.name == "accept";
    std::string line(field.name);
    line += ": ";
    line.append(field.value);
    curl_slist *grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) {
      curl_slist_free_all(list);
      return false;
    }
    list = grown;
  }
  // Nothing of libcurl's own where the client said nothing: no form type
  // for a body, no "Expect: 100-continue" for a large one, no Accept.
  for (const char *none : {has_type ? nullptr : "Content-Type:", "Expect:",
                           has_accept ? nullptr : "Accept:"}) {
    if (none == nullptr) continue;
    curl_slist *grown = curl_slist_append(list, none);
    if (grown == nullptr) {
      curl_slist_free_all(list);
      return false;
    }
    list = grown;
  }
  // The key's lines, less a fixed one the client gave its own value for
  // (the API version it speaks).
  const slist_ptr key_lines(daemon_key != nullptr
                                ? build_auth_headers(c->plan.row, daemon_key)
                                : nullptr);
  if (daemon_key != nullptr && key_lines == nullptr) {
    curl_slist_free_all(list);
    return false;
  }
  for (const curl_slist *line = key_lines.get(); line != nullptr;
       line = line->next) {
    const std::string_view text(line->data);
    std::string name(text.substr(0, text.find(':')));
    for (char &letter : name) letter = static_cast<char>(tolower(letter));
    std::string_view given;
    if (forwards_request_field(name, false) &&
        http_field_value(request, name, &given))
      continue;
    curl_slist *grown = curl_slist_append(list, line->data);
    if (grown == nullptr) {
      curl_slist_free_all(list);
      return false;
    }
    list = grown;
  }
  session->pass_headers.reset(list);
  return true;
}

// What a relayed request and an embeddings request share once the row is
// known: the record's and the stream reader's set-up, then the transfer.
static void start_relay(client *c)
{
  const provider_entry *row = c->plan.row;
  c->stream.mask.secret = c->uses_daemon_key ? c->plan.token.data() : nullptr;
  c->stream.mask.secret_len = c->plan.token.len;
  c->stream.reader.assembly.events = dialect_of(row).events;
  c->stream.reader.assembly.usage_holder = row->stream_usage_holder;
  c->stream.reader.parser.max_bytes = settings.max_answer_bytes;
  c->stream.reader.assembly.max_bytes = settings.max_answer_bytes;
  count_request(row);
  c->records_usage = true;
  if (audit_records_wanted()) {
    c->writes_audit_record = true;
    c->exe.reset(process_executable(c->pid));
    if (c->request_id[0] == '\0' && !make_request_id(c->request_id))
      c->request_id[0] = '\0';
  }
  c->started_ms = monotonic_ms();
  c->attempts.started_ms = c->started_ms;
  start_pass_through(c);
}

// The credential that goes with a request to row: the daemon's key, or for
// a row it holds none for the client's own (a bearer token or an x-api-key,
// as given). The plan keeps it, to mask it wherever a provider echoes it.
static bool take_credential(client *c, const provider_entry *row,
                            bool wants_bare_token)
{
  const http_request &request = c->http->reader.request;
  const char *daemon_key = key_for_row(daemon_keys, row);
  std::string_view credential = "";
  if (daemon_key != nullptr) {
    credential = daemon_key;
    c->uses_daemon_key = true;
  } else if (http_field_value(request, "authorization", &credential)) {
    if (wants_bare_token && credential.size() > 7 &&
        strncasecmp(credential.data(), "bearer ", 7) == 0)
      credential.remove_prefix(7);
  } else {
    http_field_value(request, "x-api-key", &credential);
  }
  c->plan.token.text.reset(copy_to_heap(credential.data(), credential.size()));
  c->plan.token.len = credential.size();
  return c->plan.token.text != nullptr;
}

// POST /v1/embeddings: OpenAI's form, to a row that has an embeddings
// endpoint, with the bare model in its body; the answer relayed as it
// comes.
static void serve_embeddings(client *c)
{
  http_session *session = c->http.get();
  const http_request &request = session->reader.request;
  // The rows in force, held while the request is served.
  c->rows = pin_rows();
  openai_client_request read;
  client_error error;
  switch (openai_chat_read_client_request(request.body.text(),
                                          request.body.size(), &read, &error)) {
    case outcome::ok:
      break;
    case outcome::declined:
      send_http_error(c, error);
      return;
    default:
      close_client(c);
      return;
  }
  json_object *model = member(read.chat.get(), "model");
  model_choice choice;
  const std::string_view name(
      json_object_get_string(model),
      static_cast<size_t>(json_object_get_string_len(model)));
  if (!choose_model_row(name, door_default_row(), &choice) ||
      choice.row->embeddings_path == nullptr || choice.model.empty()) {
    char rows[256] = "";
    size_t used = 0;
    for (size_t i = 0; i < c->rows.size(); i++) {
      const provider_entry *row = c->rows[i];
      if (row->embeddings_path == nullptr) continue;
      const int written = snprintf(rows + used, sizeof rows - used, "%s%s/…",
                                   used == 0 ? "" : ", ", row->name);
      if (written > 0 && static_cast<size_t>(written) < sizeof rows - used)
        used += static_cast<size_t>(written);
    }
    set_client_error(&error, 400, "model_not_found", "model",
                     "'%.*s' names no model of a row with embeddings: write "
                     "it as \"row/model\" (%s)",
                     static_cast<int>(name.size() > 200 ? 200 : name.size()),
                     name.data(), rows);
    send_http_error(c, error);
    return;
  }
  c->plan.row = choice.row;
  c->plan.kind = request_class::relay_command;
  c->plan.audit_model.reset(
      copy_to_heap(choice.model.data(), choice.model.size()));
  if (c->plan.audit_model == nullptr ||
      !add_member(read.chat.get(), "model",
                  json_object_new_string(c->plan.audit_model.get())) ||
      !take_credential(c, choice.row, true)) {
    close_client(c);
    return;
  }
  session->relay_body.text.reset(json_text_to_heap(
      read.chat.get(), JSON_C_TO_STRING_PLAIN, &session->relay_body.len));
  const slist_ptr key_lines(
      c->plan.token.len > 0
          ? build_auth_headers(choice.row, c->plan.token.data())
          : nullptr);
  curl_slist *list =
      curl_slist_append(nullptr, "Content-Type: application/json");
  for (const curl_slist *line = key_lines.get();
       list != nullptr && line != nullptr; line = line->next) {
    curl_slist *grown = curl_slist_append(list, line->data);
    if (grown == nullptr) curl_slist_free_all(list);
    list = grown;
  }
  session->pass_headers.reset(list);
  if (!session->relay_body || list == nullptr ||
      (c->plan.token.len > 0 && key_lines == nullptr) ||
      pass_through_url(choice.row, choice.row->embeddings_path,
                       &session->pass_url) != outcome::ok) {
    close_client(c);
    return;
  }
  start_relay(c);
}

// A messages request to a row that speaks the form: relayed to the row's
// messages endpoint (and endpoint_rest after it) as it came, less the row's
// name in its model, with the client's fields (anthropic-version and
// anthropic-beta among them) and the daemon's key; its answer comes back
// as it arrives.
static void relay_messages(client *c, messages_request *read,
                           const char *endpoint_rest)
{
  http_session *session = c->http.get();
  c->rows = pin_rows();
  const provider_entry *row = read->row;
  const size_t url_len = strlen(row->chat_url) + strlen(endpoint_rest);
  session->pass_url.reset(static_cast<char *>(malloc(url_len + 1)));
  if (session->pass_url == nullptr) {
    close_client(c);
    return;
  }
  snprintf(session->pass_url.get(), url_len + 1, "%s%s", row->chat_url,
           endpoint_rest);
  c->plan.row = row;
  c->plan.kind = request_class::relay_command;
  const char *slash = strchr(read->model_id.get(), '/');
  c->plan.audit_model.reset(strdup(slash != nullptr ? slash + 1 : ""));
  session->relay_body = std::move(read->body);
  if (c->plan.audit_model == nullptr || !take_credential(c, row, false) ||
      !build_relayed_fields(
          c, c->uses_daemon_key ? c->plan.token.data() : nullptr)) {
    close_client(c);
    return;
  }
  start_relay(c);
}

// /<row>/...: the request relayed to the row's host.
static void serve_pass_through(client *c)
{
  http_session *session = c->http.get();
  const http_request &request = session->reader.request;
  // The row the route found is the table in force's, held from now on.
  c->rows = pin_rows();
  const provider_entry *row = session->route.row;
  client_error error;
  switch (pass_through_url(row, session->route.rest, &session->pass_url)) {
    case outcome::ok:
      break;
    case outcome::declined:
      set_client_error(&error, 400, nullptr, nullptr,
                       "the path cannot be relayed to %s", row->name);
      send_http_error(c, error);
      return;
    default:
      close_client(c);
      return;
  }
  c->plan.row = row;
  c->plan.kind = request_class::relay_command;
  // The model, when the body names one, for the record and the ledger.
  const json_ptr body =
      read_json_value(request.body.text(), request.body.size());
  json_object *model = string_member(body.get(), "model");
  if (model != nullptr)
    c->plan.audit_model.reset(strdup(json_object_get_string(model)));
  if (!take_credential(c, row, false) ||
      (model != nullptr && c->plan.audit_model == nullptr) ||
      !build_relayed_fields(
          c, c->uses_daemon_key ? c->plan.token.data() : nullptr)) {
    close_client(c);
    return;
  }
  start_relay(c);
}

// ---- an HTTP client's requests, in turn ------------------------------------

// A reply of the request path, in the door's form.
void answer_http(client *c, sized_text payload)
{
  const std::string_view reply(
      payload.text.get() != nullptr ? payload.data() : "", payload.len);
  switch (c->http->route.route) {
    case http_route::list_models:
    case http_route::model:
      take_listed_models(c, reply);
      return;
    case http_route::chat_completions:
      answer_http_chat(c, reply);
      return;
    case http_route::messages:
      answer_http_form(c, reply);
      return;
    default:
      close_client(c);
      return;
  }
}

// The request is whole: it is answered from its endpoint.
static void serve_http_request(client *c)
{
  http_session *session = c->http.get();
  c->state = phase::waiting;
  disarm_deadline(&c->timeout);
  const http_request &request = session->reader.request;
  session->closes = !request.keep_alive;
  const std::string_view target(request.target.text(), request.target.size());
  session->route = match_route(request.method, target);
  const char *method =
      http_method_str(static_cast<http_method>(request.method));
  const int path_len = static_cast<int>(strcspn(target.data(), "?#"));
  debug_log("[DEBUG] HTTP request fd=%d: %s %.*s\n", c->fd, method, path_len,
            target.data());
  client_error error;
  // On the TCP port, a request a web page made the browser send is refused:
  // the browser runs as the daemon's user, so the kernel's check passes it.
  std::string_view host;
  std::string_view origin;
  if (session->is_tcp &&
      ((http_field_value(request, "host", &host) && !is_loopback_host(host)) ||
       (http_field_value(request, "origin", &origin) &&
        !is_loopback_origin(origin)))) {
    session->closes = true;
    set_client_error(&error, 403, "forbidden", nullptr,
                     "requests from web pages are not served: the Host and "
                     "Origin must name this machine's loopback");
    send_http_error(c, error);
    return;
  }
  switch (session->route.route) {
    case http_route::not_found:
      set_client_error(&error, 404, "unknown_url", nullptr,
                       "Unknown request URL: %s %.*s", method, path_len,
                       target.data());
      send_http_error(c, error);
      return;
    case http_route::method_not_allowed: {
      set_client_error(&error, 405, nullptr, nullptr,
                       "%s is not allowed on %.*s (only %s)", method, path_len,
                       target.data(), session->route.allow);
      char allow[64];
      snprintf(allow, sizeof allow, "Allow: %s\r\n", session->route.allow);
      send_http_error(c, error, -1, allow);
      return;
    }
    case http_route::list_models:
    case http_route::model:
      start_model_list(c);
      return;
    case http_route::chat_completions:
      serve_http_chat(c);
      return;
    case http_route::messages:
      serve_http_messages(c);
      return;
    case http_route::count_tokens:
      serve_count_tokens(c);
      return;
    case http_route::pass_through:
      serve_pass_through(c);
      return;
    case http_route::embeddings:
      serve_embeddings(c);
      return;
  }
}

// Makes c ready for its next request (or a model list's next row): what the
// last one planned, tried and read goes.
static void reset_exchange(client *c)
{
  disarm_deadline(&c->retry_wait);
  disarm_deadline(&c->stream_ping);
  c->writes_audit_record = false;
  c->records_usage = false;
  c->uses_daemon_key = false;
  c->is_cut_by_stop = false;
  c->pages = model_list_pages{};
  c->request_id[0] = '\0';
  c->started_ms = 0;
  c->attempts = attempt_state{};
  c->attempt_url = nullptr;
  c->cached = {};
  c->hook.on_done = nullptr;
  end_gathering(&c->held);
  c->answer = answer_sink{};
  count_held_bytes(c);
  c->errbuf[0] = '\0';
  // The handle goes back to the pool before the header list it used.
  c->easy.reset();
  c->headers.reset();
  c->plan = request_plan{};
  const bool keeps_text_hook = c->stream.on_text != nullptr;
  c->stream = stream_relay{};
  if (keeps_text_hook) {
    c->stream.on_text = on_http_text;
    c->stream.text_owner = c;
  }
}

// The "100 Continue" a client waits for before it sends its body, once.
static void send_http_continue(client *c)
{
  http_session *session = c->http.get();
  session->continue_sent = true;
  sized_text line;
  line.text.reset(copy_to_heap(HTTP_CONTINUE.data(), HTTP_CONTINUE.size()));
  line.len = HTTP_CONTINUE.size();
  if (!line || !c->out.push_raw(std::move(line))) {
    close_client(c);
    return;
  }
  bool progressed = false;
  switch (c->out.flush(c->fd, &progressed)) {
    case flush_result::done:
      return;
    case flush_result::pending:
      if (!set_interest(c, EPOLLIN | EPOLLOUT)) close_client(c);
      return;
    case flush_result::failed:
      close_client(c);
      return;
  }
}

// Reads the bytes held: a request they complete is served, and what
// follows it waits for that request's answer.
static void take_http_input(client *c)
{
  http_session *session = c->http.get();
  while (session->input_off < session->input.size()) {
    size_t taken = 0;
    const http_read read = http_reader_feed(
        &session->reader, session->input.data() + session->input_off,
        session->input.size() - session->input_off, &taken);
    session->input_off += taken;
    if (read == http_read::refused) {
      refuse_http_input(c);
      return;
    }
    if (session->reader.wants_continue && !session->continue_sent) {
      send_http_continue(c);
      if (c->is_closing) return;
    }
    if (read == http_read::complete) {
      // The bytes ahead move to the front, for the next request.
      const size_t ahead = session->input.size() - session->input_off;
      memmove(session->input.data(), session->input.data() + session->input_off,
              ahead);
      session->input.truncate(ahead);
      session->input_off = 0;
      if (!count_http_input(c)) {
        close_client(c);
        return;
      }
      serve_http_request(c);
      return;
    }
  }
  session->input.truncate(0);
  session->input_off = 0;
  if (!count_http_input(c)) close_client(c);
}

// Reads what the socket holds: while a request is read, into it; while one
// is answered, ahead of the next, up to HTTP_MAX_AHEAD_BYTES. End of file
// ends the connection (and abandons a request being served).
static void read_http(client *c)
{
  http_session *session = c->http.get();
  for (;;) {
    if (c->state != phase::reading &&
        session->input.size() >= HTTP_MAX_AHEAD_BYTES) {
      // The rest waits in the socket until the answer is out.
      c->input_after_frame = true;
      if (!set_interest(c, c->interest & ~uint32_t{EPOLLIN})) close_client(c);
      return;
    }
    char *room = session->input.reserve(HTTP_READ_BYTES, SIZE_MAX - 1);
    if (room == nullptr) {
      close_client(c);
      return;
    }
    const ssize_t count = read(c->fd, room, HTTP_READ_BYTES);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno == EAGAIN) {
      if (c->state == phase::reading && !set_interest(c, c->interest | EPOLLIN))
        close_client(c);
      return;
    }
    if (count <= 0) {
      close_client(c);
      return;
    }
    session->input.commit(static_cast<size_t>(count));
    if (!count_http_input(c)) {
      close_client(c);
      return;
    }
    if (c->state == phase::reading) {
      take_http_input(c);
      if (c->is_closing || c->state != phase::reading) return;
    }
  }
}

// The answer is out and the connection stays: the next request is read,
// from the bytes that came ahead of it first.
void next_http_request(client *c)
{
  reset_exchange(c);
  http_session *session = c->http.get();
  reset_http_answer(session);
  http_reader_begin(&session->reader, MAX_REQUEST_BYTES);
  c->state = phase::reading;
  c->input_after_frame = false;
  if (!count_http_input(c) || !set_interest(c, EPOLLIN)) {
    close_client(c);
    return;
  }
  if (settings.client_timeout_s > 0)
    arm_deadline(&c->timeout, settings.client_timeout_s * 1000);
  if (session->input.size() > 0) arm_deadline(&c->next_request, 0);
}

void on_next_request_due(deadline *entry)
{
  client *c = static_cast<client_deadline *>(entry)->owner;
  if (c->state != phase::reading) return;
  take_http_input(c);
  if (!c->is_closing && c->state == phase::reading) read_http(c);
}

// A client of the TCP port whose socket another user owns, or whose owner
// the kernel cannot name, is answered 403 and let go; the journal says who
// was refused.
static void refuse_tcp_peer(client *c, bool is_known, uid_t uid)
{
  char syslog_text[160];
  if (is_known)
    snprintf(syslog_text, sizeof syslog_text,
             "Warning: HTTP client refused: uid %u is not the daemon's user",
             static_cast<unsigned>(uid));
  else
    snprintf(syslog_text, sizeof syslog_text,
             "Warning: HTTP client refused: the kernel names no owner of its "
             "socket");
  char text[sizeof syslog_text + 1];
  snprintf(text, sizeof text, "%s\n", syslog_text);
  report_lifecycle(LOG_WARNING, text, syslog_text);
  c->state = phase::waiting;
  c->http->closes = true;
  // Its request is read and dropped before the close, so that it reads the
  // answer.
  c->input_after_frame = true;
  client_error error;
  set_client_error(&error, 403, "forbidden", nullptr,
                   "this port serves only the user veltod runs as");
  send_http_error(c, error);
}

// A client of the loopback TCP port speaks HTTP from its first byte. Only
// the daemon's own user may use it: the kernel says who owns the peer's
// socket.
void begin_tcp_client(client *c)
{
  c->http.reset(new (std::nothrow) http_session);
  if (c->http == nullptr) {
    close_client(c);
    return;
  }
  c->http->is_tcp = true;
  http_reader_begin(&c->http->reader, MAX_REQUEST_BYTES);
  c->knows_peer = true;
  uid_t uid = static_cast<uid_t>(-1);
  const bool is_known = loopback_peer_uid(c->fd, &uid);
  if (!is_known || uid != getuid()) {
    refuse_tcp_peer(c, is_known, uid);
    return;
  }
  c->uid = uid;
  read_http(c);
}

// The first bytes were an HTTP request line: the client is an HTTP client
// from now on, and what was read goes to its reader.
void begin_http(client *c, const early_bytes &early)
{
  c->http.reset(new (std::nothrow) http_session);
  if (c->http == nullptr) {
    close_client(c);
    return;
  }
  http_reader_begin(&c->http->reader, MAX_REQUEST_BYTES);
  if (!c->http->input.append(c->frame.header, FRAME_HEADER_SIZE) ||
      !c->http->input.append(early.bytes, early.len) || !count_http_input(c)) {
    close_client(c);
    return;
  }
  take_http_input(c);
  if (!c->is_closing && c->state == phase::reading) read_http(c);
}

void on_http_ready(client *c, uint32_t events)
{
  switch (c->state) {
    case phase::reading:
      if (events & EPOLLOUT) {
        // A "100 Continue" that did not go out at once.
        bool progressed = false;
        const flush_result result = c->out.flush(c->fd, &progressed);
        if (result == flush_result::failed ||
            (result == flush_result::done && !set_interest(c, EPOLLIN))) {
          close_client(c);
          return;
        }
      }
      read_http(c);
      return;
    case phase::waiting:
      if (events & (EPOLLERR | EPOLLHUP)) {
        close_client(c);
        return;
      }
      if (events & EPOLLIN) read_http(c);
      if (!c->is_closing && (events & EPOLLOUT)) flush_output(c);
      return;
    case phase::writing:
      if (events & EPOLLIN) read_http(c);
      if (c->is_closing) return;
      if (events & EPOLLOUT)
        flush_output(c);
      else if (events & (EPOLLERR | EPOLLHUP))
        close_client(c);
      return;
    case phase::lingering:
      discard_input(c);
      return;
  }
}
