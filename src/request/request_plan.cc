// Request interpretation: one parsed request becomes a provider row, a class,
// a credential, an upstream body and URL, and the audit texts when asked.
#include "request/request_plan.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/body_text.h"
#include "common/heap_text.h"
#include "common/json_helpers.h"
#include "dialects/chat_form.h"
#include "dialects/dialect.h"
#include "providers/providers.h"
#include "request/audit_prompt.h"
#include "request/model_list_url.h"

static constexpr const char *BACKEND_NAME = "velto";

const provider_entry *requested_row(json_object *request, const char **name)
{
  json_object *provider = string_member(request, "provider");
  if (provider == nullptr) {
    *name = BACKEND_NAME;
    return find_provider(BACKEND_NAME);
  }
  *name = json_object_get_string(provider);
  // The whole string, so "openai\u0000x" is no row's name.
  return find_provider(std::string_view(
      *name, static_cast<size_t>(json_object_get_string_len(provider))));
}

bool is_header_safe_token(const char *token, size_t len)
{
  for (size_t i = 0; i < len; i++) {
    const auto byte = static_cast<unsigned char>(token[i]);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

request_class classify_request(bool is_list_models, bool is_command,
                               const provider_entry *row)
{
  if (is_list_models) return request_class::model_list;
  if (is_command) return request_class::relay_command;
  if (dialect_of(row).relays_chats) return request_class::backend_chat;
  return request_class::translated_chat;
}

bool list_models_truth(json_object *value)
{
  return value != nullptr && json_object_get_boolean(value) != 0;
}

const char *choose_upstream_url(const provider_entry *row, request_class kind)
{
  switch (kind) {
    case request_class::model_list:
      return row->models_url;
    case request_class::relay_command: {
      // A dialect may have a command endpoint of its own; other rows relay
      // commands to their chat endpoint.
      const dialect &spoken = dialect_of(row);
      return spoken.command_url != nullptr ? spoken.command_url()
                                           : row->chat_url;
    }
    case request_class::backend_chat:
    case request_class::translated_chat:
      break;
  }
  return row->chat_url;
}

static outcome plain_text(json_object *request, sized_text *body)
{
  return write_body_text(request, body);
}

outcome build_upstream_body(json_object *request, const provider_entry *row,
                            request_class kind, sized_text *body,
                            request_error *refused)
{
  switch (kind) {
    case request_class::model_list:
      // A model list is a GET; with "command" the body is kept all the same.
      if (!json_object_object_get_ex(request, "command", nullptr))
        return outcome::declined;
      return plain_text(request, body);
    case request_class::relay_command:
      return plain_text(request, body);
    case request_class::backend_chat:
    case request_class::translated_chat:
      break;
  }
  return translate_chat(request, row, body, refused);
}

// The URL the transfer goes to: the endpoint, for a paged model list its
// first page (the largest there is). None for a built-in list.
static refusal take_upstream_url(request_plan *plan)
{
  const char *endpoint = choose_upstream_url(plan->row, plan->kind);
  if (endpoint == nullptr) return refusal::none;
  plan->url.reset(plan->kind == request_class::model_list
                      ? model_list_first_url(plan->row)
                      : strdup(endpoint));
  return plan->url != nullptr ? refusal::none : refusal::out_of_memory;
}

// The credential, when the request carries a non-empty string "token".
static refusal take_token(json_object *request, request_plan *plan)
{
  json_object *token = string_member(request, "token");
  if (token == nullptr || json_object_get_string_len(token) == 0)
    return refusal::none;
  const char *text = json_object_get_string(token);
  const auto len = static_cast<size_t>(json_object_get_string_len(token));
  // A CR or LF would let the client add header lines of its own to the
  // upstream call.
  if (!is_header_safe_token(text, len)) return refusal::invalid_token;
  plan->token.text.reset(copy_to_heap(text, len));
  plan->token.len = len;
  // Never sent without the credential the client gave.
  return plan->token ? refusal::none : refusal::out_of_memory;
}

// The model of a chat, and with with_prompt its prompt. The empty string
// stays the audit model, although the body carries the row's default model
// in its place.
static refusal take_audit_texts(json_object *request, bool with_prompt,
                                request_plan *plan)
{
  json_object *model = string_member(request, "model");
  plan->audit_model.reset(strdup(model != nullptr
                                     ? json_object_get_string(model)
                                     : plan->row->default_model));
  if (plan->audit_model == nullptr) return refusal::out_of_memory;
  if (!with_prompt) return refusal::none;
  json_object *messages = nullptr;
  if (json_object_object_get_ex(request, "messages", &messages) &&
      json_object_is_type(messages, json_type_array)) {
    plan->audit_prompt.reset(join_prompt(messages));
    if (plan->audit_prompt == nullptr) return refusal::out_of_memory;
  }
  return refusal::none;
}

// A chat's word on the answer cache: "cache", true or false; and whether
// its temperature is 0. Declined, with the refusal's words, for a "cache"
// of another kind.
static outcome read_cache_choice(json_object *request, request_plan *plan)
{
  json_object *temperature = nullptr;
  plan->has_zero_temperature =
      json_object_object_get_ex(request, "temperature", &temperature) &&
      (json_object_is_type(temperature, json_type_int) ||
       json_object_is_type(temperature, json_type_double)) &&
      json_object_get_double(temperature) == 0;
  json_object *cache = nullptr;
  if (!json_object_object_get_ex(request, "cache", &cache)) return outcome::ok;
  if (!json_object_is_type(cache, json_type_boolean))
    return refuse(&plan->translation_refused, "cache must be true or false");
  plan->cache = json_object_get_boolean(cache) ? cache_ask::on : cache_ask::off;
  return outcome::ok;
}

bool asks_for_info(json_object *request)
{
  json_object *info = nullptr;
  return json_object_object_get_ex(request, "info", &info) &&
         json_object_is_type(info, json_type_boolean) &&
         json_object_get_boolean(info);
}

refusal plan_request(json_object *request, bool with_audit, request_plan *plan)
{
  // Only an object carries the keys read here; anything else would be sent
  // to the backend as it stands.
  if (!json_object_is_type(request, json_type_object))
    return refusal::not_an_object;
  const char *name = nullptr;
  plan->row = requested_row(request, &name);
  if (plan->row == nullptr) return refusal::unknown_provider;

  json_object *list_models = nullptr;
  json_object_object_get_ex(request, "list_models", &list_models);
  plan->kind = classify_request(
      list_models_truth(list_models),
      json_object_object_get_ex(request, "command", nullptr), plan->row);

  if (const refusal why = take_token(request, plan); why != refusal::none)
    return why;
  // Every chat's model goes into the usage ledger; its prompt only into an
  // audit record.
  if (is_audited(plan->kind)) {
    if (const refusal why = take_audit_texts(request, with_audit, plan);
        why != refusal::none)
      return why;
    if (read_cache_choice(request, plan) != outcome::ok) return refusal::none;
  }

  if (is_retried(plan->kind)) {
    // Only a chat falls back to another row.
    const bool is_chat = is_audited(plan->kind);
    switch (read_attempt_options(request, plan->row,
                                 is_chat ? provider_fallbacks() : nullptr,
                                 &plan->attempts, &plan->translation_refused)) {
      case outcome::ok:
        break;
      case outcome::declined:
        return refusal::none;  // answered with the refusal's words
      default:
        return refusal::out_of_memory;
    }
    if (!is_chat) plan->attempts.fallback_count = 0;
  }
  // A row whose server does not stream gets the chat without its stream
  // members; the request itself stays whole for a fallback row.
  const bool asks_stream =
      plan->kind == request_class::translated_chat && asks_for_stream(request);
  json_ptr unstreamed;
  if (asks_stream && !plan->row->streams) {
    json_object *copy = nullptr;
    if (json_object_deep_copy(request, &copy, nullptr) != 0)
      return refusal::out_of_memory;
    unstreamed.reset(copy);
    json_object_object_del(copy, "stream");
    json_object_object_del(copy, "stream_options");
  }
  if (build_upstream_body(unstreamed != nullptr ? unstreamed.get() : request,
                          plan->row, plan->kind, &plan->body,
                          &plan->translation_refused) == outcome::out_of_memory)
    return refusal::out_of_memory;
  if (const refusal why = take_upstream_url(plan); why != refusal::none)
    return why;
  // The backend's answers and relayed commands go back byte for byte, so
  // only a translated chat is ever streamed.
  plan->is_streamed = asks_stream && plan->row->streams;
  return refusal::none;
}
