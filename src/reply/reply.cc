// Turns a finished transfer into the client's one reply: the "error" object
// after a transport failure, the normalised model list, the relayed body, or
// the {"content": ...} object of a translated chat. Borrows the record's
// response and errbuf; sets its reply_text; hands the audit record its text
// before the reply's first byte is written.
#include "reply/reply.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "common/heap_text.h"
#include "common/limits.h"
#include "common/state.h"
#include "conn/connection.h"
#include "conn/framing.h"
#include "daemon/report.h"
#include "reply/audit.h"
#include "reply/model_list.h"

static constexpr const char *EMPTY_RELAY_BODY = "{}";
static constexpr const char *COPY_FAILED_TEXT = "Failed to allocate memory";

// prefix + detail, cut so that it fits a REPLY_TEXT_MAX buffer with its
// terminator, never inside a UTF-8 character: the reply stays valid JSON text.
static std::string bounded_reply_text(const char *prefix, const char *detail)
{
  std::string text = std::string(prefix) + detail;
  text.resize(utf8_safe_cut(text.data(), text.size(), REPLY_TEXT_MAX - 1));
  return text;
}

// The name that selects the answer shape: the row's, not the request's text.
static const char *row_name(const client_conn *conn)
{
  return conn->provider != nullptr && conn->provider->name != nullptr
             ? conn->provider->name
             : "";
}

static int audit_status(const client_conn *conn)
{
  return static_cast<int>(conn->http_status);
}

static bool is_audited(const client_conn *conn)
{
  return !conn->is_list_models && !conn->is_command;
}

static void send_transport_error(client_conn *conn)
{
  debug_log("[ERR] Curl: %s\n", conn->errbuf);
  const std::string text = bounded_reply_text("Provider error: ", conn->errbuf);

  json_object *reply = json_object_new_object();
  if (reply == nullptr) {
    close_client(conn);
    return;
  }
  json_object_object_add(
      reply, "error",
      json_object_new_string_len(text.data(), static_cast<int>(text.size())));
  free(conn->reply_text);
  conn->reply_text = strdup(text.c_str());

  size_t len = 0;
  const char *payload =
      json_object_to_json_string_length(reply, JSON_C_TO_STRING_SPACED, &len);
  // Framed before the audit record is written, so a frame that cannot be
  // made leaves no record behind.
  if (payload == nullptr || !frame_reply(conn, payload, len)) {
    json_object_put(reply);
    close_client(conn);
    return;
  }
  if (is_audited(conn))
    write_audit_record(conn, conn->reply_text, audit_status(conn));
  json_object_put(reply);
  if (flush_client_output(conn)) close_client(conn);
}

// Relay commands and the velto backend: the body byte for byte, "{}" when no
// body arrived.
static void send_relayed_body(client_conn *conn)
{
  const bool has_body = conn->response.data != nullptr;
  const char *body = has_body ? conn->response.data : EMPTY_RELAY_BODY;
  const size_t len = has_body ? conn->response.len : strlen(EMPTY_RELAY_BODY);

  char *payload = copy_to_heap(body, len);
  if (payload == nullptr) {
    if (!conn->is_command)
      write_audit_record(conn, COPY_FAILED_TEXT, audit_status(conn));
    close_client(conn);
    return;
  }
  if (!conn->is_command) write_audit_record(conn, payload, audit_status(conn));
  queue_reply(conn, payload, len);  // may free conn
  free(payload);
}

static void send_chat_content(client_conn *conn)
{
  const char *body = conn->response.data;
  const size_t body_len = body != nullptr ? conn->response.len : 0;
  bool is_provider_error = false;
  std::string content =
      extract_content_text(body, body_len, row_name(conn), &is_provider_error);
  if (is_provider_error) {
    free(conn->reply_text);
    conn->reply_text = strdup(content.c_str());
    if (conn->reply_text == nullptr)
      content.assign(body != nullptr ? body : "", body_len);
  }

  json_object *reply = json_object_new_object();
  char *payload = nullptr;
  size_t len = 0;
  if (reply != nullptr) {
    json_object_object_add(
        reply, "content",
        json_object_new_string_len(content.data(),
                                   static_cast<int>(content.size())));
    const char *text =
        json_object_to_json_string_length(reply, JSON_C_TO_STRING_PLAIN, &len);
    if (text != nullptr) payload = copy_to_heap(text, len);
    json_object_put(reply);
  }
  if (payload == nullptr) {
    write_audit_record(conn, COPY_FAILED_TEXT, audit_status(conn));
    close_client(conn);
    return;
  }
  write_audit_record(conn, content.c_str(), audit_status(conn));
  queue_reply(conn, payload, len);  // may free conn
  free(payload);
}

void finish_transfer(client_conn *conn, CURLcode result)
{
  if (result != CURLE_OK) {
    send_transport_error(conn);
    return;
  }
  debug_log("[DEBUG PROVIDER RESPONSE for fd=%d (%s)]:\n%s\n\n", conn->fd,
            conn->provider_name != nullptr ? conn->provider_name : "",
            conn->response.data != nullptr ? conn->response.data : "");
  if (conn->is_list_models) {
    send_provider_model_list(conn);
  } else if (conn->is_command || conn->is_own_backend) {
    send_relayed_body(conn);
  } else {
    send_chat_content(conn);
  }
}

// The text at the end of a path of members (an array step takes element 0),
// or null when a step finds nothing.
static json_object *follow_path(json_object *value, const char *const *path,
                                size_t steps)
{
  for (size_t i = 0; i < steps && value != nullptr; i++) {
    if (path[i] == nullptr) {
      if (!json_object_is_type(value, json_type_array) ||
          json_object_array_length(value) == 0)
        return nullptr;
      value = json_object_array_get_idx(value, 0);
    } else if (!json_object_object_get_ex(value, path[i], &value)) {
      return nullptr;
    }
  }
  return value;
}

std::string extract_content_text(const char *body, size_t body_len,
                                 const char *provider_name,
                                 bool *is_provider_error)
{
  *is_provider_error = false;
  const std::string raw = body != nullptr ? std::string(body, body_len) : "";
  json_object *answer = body != nullptr ? json_tokener_parse(body) : nullptr;
  if (answer == nullptr) return raw;

  std::string content;
  json_object *error = nullptr;
  if (json_object_object_get_ex(answer, "error", &error) && error != nullptr) {
    *is_provider_error = true;
    content = bounded_reply_text(
        "Provider Error: ",
        json_object_to_json_string_ext(error, JSON_C_TO_STRING_SPACED));
    json_object_put(answer);
    return content;
  }

  // Only the first choice or the first content block is looked at; a null
  // (array step) marks "element 0".
  static constexpr const char *CHAT_PATH[] = {"choices", nullptr, "message",
                                              "content"};
  static constexpr const char *ANTHROPIC_PATH[] = {"content", nullptr, "text"};
  const bool is_anthropic =
      provider_name != nullptr && strcmp(provider_name, "anthropic") == 0;
  json_object *text =
      is_anthropic
          ? follow_path(answer, ANTHROPIC_PATH, std::size(ANTHROPIC_PATH))
          : follow_path(answer, CHAT_PATH, std::size(CHAT_PATH));
  if (text == nullptr) {
    content = raw;
  } else if (json_object_is_type(text, json_type_string)) {
    content.assign(json_object_get_string(text),
                   static_cast<size_t>(json_object_get_string_len(text)));
  } else {
    content = json_object_to_json_string_ext(text, JSON_C_TO_STRING_SPACED);
  }
  json_object_put(answer);
  return content;
}

size_t utf8_safe_cut(const char *text, size_t len, size_t max_bytes)
{
  if (len <= max_bytes) return len;
  // The byte right after the cut: when it continues a character, the cut
  // moves back to that character's first byte (at most 3 bytes back).
  auto is_continuation = [text](size_t i) {
    return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  size_t cut = max_bytes;
  for (int back = 0; back < 3 && cut > 0 && is_continuation(cut); back++) cut--;
  // Landed on the lead byte of a multi-byte character: cut before it.
  // Otherwise the bytes were not well-formed UTF-8 anyway; keep max_bytes.
  if (static_cast<unsigned char>(text[cut]) >= 0xC0) return cut;
  return max_bytes;
}
