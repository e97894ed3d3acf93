// Reading a chat answer in its row's dialect (dialects/dialect.h) and
// writing the reply from the answer form: the assistant's text, its tool
// calls, a refusal and why it stopped, or the text of a provider error.
// Pure: the row, a status and the answer in; the reply, the audit text and
// the usage out. Values shared with the answer take their own references.
#include "reply/chat_reply.h"

#include <cstdlib>
#include <cstring>

#include "common/byte_buffer.h"
#include "common/heap_text.h"
#include "common/json_helpers.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "dialects/dialect.h"
#include "reply/audit.h"
#include "reply/provider_answer.h"

// The HTTP side of the answer, for the members a client reacts to.
struct answer_head {
  long status;
  double retry_after;
  const answering_row *answered_by;  // null: the row asked answered
};

// One member written into the reply's text as ,"name":value; nothing for a
// null value. False when memory runs out.
[[nodiscard]] static bool append_member(byte_buffer *out, const char *name,
                                        json_object *value)
{
  return value == nullptr ||
         (append_json_raw(out, name) && append_json_value(out, value));
}

// The members after "content" that the answer's shape gave, in the order
// the reply has them.
[[nodiscard]] static bool append_parts(byte_buffer *out,
                                       const chat_answer &parts)
{
  return append_member(out, ",\"tool_calls\":", parts.tool_calls.get()) &&
         append_member(out, ",\"function_call\":", parts.function_call.get()) &&
         append_member(out, ",\"refusal\":", parts.refusal.get()) &&
         append_member(out, ",\"finish_reason\":", parts.finish_reason.get());
}

// {"content":text}, whatever else parts hold, the error status of head and
// the row that answered, in plain form, into reply; the reply is written as
// text, never built as a json-c object. Takes text (null: memory ran out).
// False when memory runs out.
static bool set_payload(client_reply *reply, sized_text text,
                        const chat_answer *parts, const answer_head &head)
{
  if (!text) return false;
  // The audit record shows the text as the client got it: repaired, when
  // the answer held bytes that are not UTF-8.
  if (!is_utf8(text.data(), text.len)) {
    text = utf8_repaired(text.data(), text.len);
    if (!text) return false;
  }
  byte_buffer out;
  if (!append_json_raw(&out, "{\"content\":") ||
      !append_json_string(&out, text.data(), text.len) ||
      (parts != nullptr && !append_parts(&out, *parts)) ||
      // The counts the provider reported; none leaves the reply as it was.
      (reply->usage != nullptr &&
       !append_reply_usage(&out, reply->usage.get(),
                           parts != nullptr && parts->has_count_texts
                               ? &parts->count_texts
                               : nullptr)) ||
      !append_error_status(&out, head.status, head.retry_after) ||
      !append_answering_row(&out, head.answered_by) ||
      !append_json_raw(&out, "}"))
    return false;
  reply->payload = out.release();
  reply->audit_response = std::move(text);
  reply->is_whole_answer = parts != nullptr && is_success_status(head.status) &&
                           head.answered_by == nullptr;
  return true;
}

// A reply whose only text is content, taking text; false when memory runs
// out (text null included).
static bool set_text_payload(client_reply *reply, owned_text text,
                             size_t text_len, const answer_head &head)
{
  return set_payload(reply, sized_text{std::move(text), text_len}, nullptr,
                     head);
}

// "Provider Error: " and the answer's "error" value in its spaced JSON text.
static owned_text error_member_text(json_object *error, size_t *len)
{
  size_t detail_len = 0;
  const char *detail = json_object_to_json_string_length(
      error, JSON_C_TO_STRING_SPACED, &detail_len);
  if (detail == nullptr) return nullptr;
  return owned_text(bounded_text("Provider Error: ", detail, detail_len, len));
}

// The answer as received, or, for an answer made here, its JSON text.
static owned_text raw_text(json_object *answer, const char *body,
                           size_t body_len, size_t *len)
{
  if (body != nullptr || answer == nullptr) {
    *len = body != nullptr ? body_len : 0;
    return owned_text(copy_to_heap(body != nullptr ? body : "", *len));
  }
  return owned_text(json_text_to_heap(answer, JSON_C_TO_STRING_PLAIN, len));
}

// The reply once usage is read: the error member, the answer's shape, the
// error status, or the raw answer, first that applies. False when memory
// runs out.
static bool fill_reply(client_reply *reply, const provider_entry *row,
                       const answer_head &head, json_object *answer,
                       const char *body, size_t body_len)
{
  size_t len = 0;
  json_object *error = member(answer, "error");
  if (error != nullptr) {
    owned_text text = error_member_text(error, &len);
    return set_text_payload(reply, std::move(text), len, head);
  }
  chat_answer parts;
  switch (dialect_of(row).read_answer(answer, &parts)) {
    case outcome::ok:
      return set_payload(reply, std::move(parts.text), &parts, head);
    case outcome::declined:
      break;
    case outcome::too_large:
    case outcome::out_of_memory:
    case outcome::stopped:
      return false;
  }
  if (!is_success_status(head.status)) {
    owned_text text(http_error_text("Provider Error: ", head.status, answer,
                                    body, body_len, &len));
    return set_text_payload(reply, std::move(text), len, head);
  }
  owned_text text = raw_text(answer, body, body_len, &len);
  return set_text_payload(reply, std::move(text), len, head);
}

outcome build_chat_reply_from(const provider_entry *row, long status,
                              json_object *answer, const char *body,
                              size_t body_len, client_reply *reply,
                              double retry_after,
                              const answering_row *answered_by)
{
  if (answer != nullptr) reply->usage.reset(dialect_of(row).read_usage(answer));
  if (fill_reply(reply, row, {status, retry_after, answered_by}, answer, body,
                 body_len))
    return outcome::ok;
  reply->payload = {};
  reply->audit_response = {};
  return outcome::out_of_memory;
}

// The reply straight from the answer's text when the row's dialect can scan
// it; declined sends it to the whole tree.
static outcome build_scanned_reply(const provider_entry *row,
                                   const char *answer, size_t answer_len,
                                   const answer_head &head, client_reply *reply)
{
  const dialect &spoken = dialect_of(row);
  if (spoken.scan_answer == nullptr) return outcome::declined;
  chat_answer parts;
  const outcome scanned = spoken.scan_answer(answer, answer_len, &parts);
  if (scanned != outcome::ok) return scanned;
  reply->usage = std::move(parts.usage);
  return set_payload(reply, std::move(parts.text), &parts, head)
             ? outcome::ok
             : outcome::out_of_memory;
}

outcome build_chat_reply(const provider_entry *row, long status,
                         const char *answer, size_t answer_len,
                         client_reply *reply, double retry_after,
                         const answering_row *answered_by)
{
  switch (build_scanned_reply(row, answer, answer_len,
                              {status, retry_after, answered_by}, reply)) {
    case outcome::ok:
      return outcome::ok;
    case outcome::declined:
      break;
    case outcome::too_large:
    case outcome::out_of_memory:
    case outcome::stopped:
      reply->payload = {};
      reply->audit_response = {};
      return outcome::out_of_memory;
  }
  json_ptr parsed;
  if (parse_answer(answer, answer_len, &parsed) != outcome::ok)
    return outcome::out_of_memory;
  return build_chat_reply_from(row, status, parsed.get(), answer, answer_len,
                               reply, retry_after, answered_by);
}
