// Turns a finished transfer into the client's one reply: the "error" object
// after a transport failure, the normalised model list, the relayed body, or
// the {"content": ...} object of a translated chat, with the texts its audit
// record needs. Pure: bytes and a status in, texts out.
#include "reply/reply.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "common/json_helpers.h"
#include "common/limits.h"
#include "common/utf8.h"
#include "reply/audit.h"
#include "reply/chat_reply.h"
#include "reply/provider_answer.h"

static constexpr const char *EMPTY_RELAY_BODY = "{}";

// {key: value}, taking value (null: it could not be made); null when memory
// runs out, so a reply never goes out with a null in place of its text.
static json_object *new_single_member_object(const char *key,
                                             json_object *value)
{
  json_object *object = json_object_new_object();
  if (object == nullptr) {
    json_object_put(value);
    return nullptr;
  }
  if (!add_member(object, key, value)) {
    json_object_put(object);
    return nullptr;
  }
  return object;
}

// The text of {key: text} in the given json-c form; none when memory runs
// out.
static sized_text single_member_text(const char *key, const sized_text &text,
                                     int flags)
{
  json_ptr reply(
      new_single_member_object(key, new_utf8_string(text.data(), text.len)));
  sized_text payload;
  if (reply != nullptr)
    payload.text.reset(json_text_to_heap(reply.get(), flags, &payload.len));
  return payload;
}

const char *describe_failure(CURLcode result, const char *errbuf,
                             bool answer_too_large, size_t cap, char *scratch,
                             size_t scratch_size)
{
  if (result == CURLE_OK) return nullptr;
  if (answer_too_large) {
    snprintf(scratch, scratch_size, "answer larger than %zu bytes", cap);
    return scratch;
  }
  if (errbuf != nullptr && errbuf[0] != '\0') return errbuf;
  return curl_easy_strerror(result);
}

sized_text transport_error_text(const char *failure)
{
  sized_text text;
  // A null failure is a serializer that ran out of memory.
  if (failure == nullptr) return text;
  text.text.reset(bounded_text("Provider error: ", failure,
                               strnlen(failure, REPLY_TEXT_MAX), &text.len));
  return text;
}

// The spaced "error" object of a transport failure, with "retry_after" in
// whole seconds when the daemon itself knows when to try again; the audit
// record keeps its text. Naming another row that answered, the object is
// written in plain form.
static outcome transport_error_reply(const char *failure, double retry_after,
                                     const answering_row *answered_by,
                                     client_reply *reply)
{
  reply->audit_response = transport_error_text(failure);
  if (!reply->audit_response) return outcome::out_of_memory;
  if (retry_after < 0 && answered_by == nullptr) {
    reply->payload = single_member_text("error", reply->audit_response,
                                        JSON_C_TO_STRING_SPACED);
    return reply->payload ? outcome::ok : outcome::out_of_memory;
  }
  json_ptr object(new_single_member_object(
      "error", new_utf8_string(reply->audit_response.data(),
                               reply->audit_response.len)));
  if (object == nullptr ||
      (retry_after >= 0 &&
       !add_member(object.get(), "retry_after",
                   json_object_new_int64(
                       static_cast<int64_t>(std::ceil(retry_after))))) ||
      !add_answering_row(object.get(), answered_by))
    return outcome::out_of_memory;
  reply->payload.text.reset(json_text_to_heap(
      object.get(),
      answered_by != nullptr ? JSON_C_TO_STRING_PLAIN : JSON_C_TO_STRING_SPACED,
      &reply->payload.len));
  return reply->payload ? outcome::ok : outcome::out_of_memory;
}

// Relay commands and the velto backend: the body byte for byte, "{}" when no
// body arrived. The audit record shows the same bytes: the payload itself.
// The provider wrote it, so the members naming another row that answered
// are added by reading it back.
static outcome relayed_reply(const finished_transfer &done, client_reply *reply)
{
  if (done.has_body && done.owned_body != nullptr) {
    reply->payload = std::move(*done.owned_body);
  } else {
    const char *body = done.has_body ? done.body : EMPTY_RELAY_BODY;
    const size_t len = done.has_body ? done.body_len : strlen(EMPTY_RELAY_BODY);
    reply->payload.text.reset(copy_to_heap(body, len));
    reply->payload.len = len;
    if (!reply->payload) return outcome::out_of_memory;
  }
  if (done.answered_by == nullptr ||
      name_answering_row(&reply->payload, done.answered_by->provider,
                         done.answered_by->model) != outcome::out_of_memory)
    return outcome::ok;
  reply->payload = {};
  return outcome::out_of_memory;
}

outcome reply_to_transfer(const finished_transfer &done, client_reply *reply)
{
  if (done.failure != nullptr)
    return transport_error_reply(done.failure, done.retry_after,
                                 done.answered_by, reply);
  switch (done.kind) {
    case request_class::model_list:
    case request_class::relay_command:
    case request_class::backend_chat:
      return relayed_reply(done, reply);
    case request_class::translated_chat:
      break;
  }
  // A translated chat: the answer read in its row's dialect, parsed once for
  // the reply, its audit text and its usage.
  return build_chat_reply(done.row, done.status, done.has_body ? done.body : "",
                          done.has_body ? done.body_len : 0, reply,
                          done.retry_after, done.answered_by);
}
