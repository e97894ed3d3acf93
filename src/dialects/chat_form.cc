// Translation of a chat request into the body a provider's chat endpoint
// expects. A row of the messages dialect gets the messages form (its
// messages and members rewritten by anthropic_messages and
// anthropic_members), every other row the chat-completions form. Keys meant
// for the daemon stay out of both. Values are shared with the request by
// reference: releasing the output and then the request frees each value
// once.
#include "dialects/chat_form.h"

#include <cstdlib>
#include <cstring>

#include "common/body_text.h"
#include "common/byte_buffer.h"
#include "common/json_helpers.h"
#include "common/limits.h"
#include "dialects/anthropic_messages/members.h"
#include "dialects/anthropic_messages/messages.h"

// The request's "model" when it is a non-empty string, else the row's
// default. New reference, or null when memory runs out.
static json_object *body_model(json_object *request, const provider_entry *row)
{
  json_object *model = string_member(request, "model");
  if (model != nullptr && json_object_get_string_len(model) > 0)
    return json_object_get(model);
  return json_object_new_string(row->default_model);
}

// Keys the daemon reads itself; a provider would reject them or, for the
// credential, must never see them in a body.
static constexpr const char *OWN_KEYS[] = {"token",   "provider", "list_models",
                                           "command", "retries",  "fallback"};

static bool is_own_key(const char *key)
{
  for (const char *own : OWN_KEYS)
    if (strcmp(key, own) == 0) return true;
  return false;
}

// The messages form's leading members: "model", "max_tokens" (the
// request's own value, or "max_completion_tokens", replaces it in place),
// "messages" rewritten, and "system" holding the system messages' text
// unless the request brings its own, which then takes the text in its place.
static outcome add_messages_leading_members(json_object *out,
                                            json_object *request,
                                            const provider_entry *row,
                                            byte_buffer *system,
                                            request_error *error)
{
  json_object *messages = nullptr;
  json_object_object_get_ex(request, "messages", &messages);
  // Each value is made only when the member before it was added, so a
  // failure leaves nothing unowned.
  if (!add_member(out, "model", body_model(request, row)) ||
      !add_member(out, "max_tokens", json_object_new_int(DEFAULT_MAX_TOKENS)))
    return outcome::out_of_memory;
  json_object *list = json_object_new_array();
  if (!add_member(out, "messages", list)) return outcome::out_of_memory;
  const outcome status = translate_messages(messages, list, system, error);
  if (status != outcome::ok || system->empty() ||
      json_object_object_get(request, "system") != nullptr)
    return status;
  return add_member(out, "system",
                    json_object_new_string_len(
                        system->data(), static_cast<int>(system->size())))
             ? outcome::ok
             : outcome::out_of_memory;
}

static bool add_chat_leading_members(json_object *out, json_object *request,
                                     const provider_entry *row)
{
  json_object *messages = nullptr;
  json_object_object_get_ex(request, "messages", &messages);
  if (messages != nullptr &&
      !add_member(out, "messages", json_object_get(messages)))
    return false;
  return add_member(out, "model", body_model(request, row));
}

static bool is_leading_key(const char *key)
{
  return is_own_key(key) || strcmp(key, "model") == 0 ||
         strcmp(key, "messages") == 0;
}

// Passes value (possibly JSON null, which json-c represents as a null
// pointer) under key.
static bool pass_member(json_object *out, const char *key, json_object *value)
{
  if (json_object_object_add(out, key, json_object_get(value)) == 0)
    return true;
  json_object_put(value);
  return false;
}

// Every other key in the request's order, through its rule where the
// messages form has one.
static outcome add_messages_other_members(const member_context &context)
{
  json_object_object_foreach(context.request, key, value)
  {
    if (is_leading_key(key)) continue;
    bool has_rule = false;
    const outcome status = apply_member_rule(context, key, value, &has_rule);
    if (status != outcome::ok) return status;
    if (!has_rule && !pass_member(context.out, key, value))
      return outcome::out_of_memory;
  }
  return outcome::ok;
}

// Every key but the daemon's own and the two written above, in the
// request's order.
static bool add_chat_other_members(json_object *out, json_object *request)
{
  json_object_object_foreach(request, key, value)
  {
    if (!is_leading_key(key) && !pass_member(out, key, value)) return false;
  }
  return true;
}

bool asks_for_stream(json_object *request)
{
  json_object *stream = nullptr;
  return json_object_object_get_ex(request, "stream", &stream) &&
         json_object_is_type(stream, json_type_boolean) &&
         json_object_get_boolean(stream);
}

// A streamed chat's token counts, where the row's provider sends them only
// when asked; a client's own "stream_options" stays as given.
static bool add_stream_usage_option(json_object *out, json_object *request,
                                    const provider_entry *row)
{
  if (!row->stream_usage_option || !asks_for_stream(request) ||
      json_object_object_get_ex(request, "stream_options", nullptr))
    return true;
  json_object *options = json_object_new_object();
  if (options == nullptr ||
      !add_member(options, "include_usage", json_object_new_boolean(1))) {
    json_object_put(options);
    return false;
  }
  return add_member(out, "stream_options", options);
}

static outcome messages_body(json_object *out, json_object *request,
                             const provider_entry *row, request_error *error)
{
  byte_buffer system;
  const outcome status =
      add_messages_leading_members(out, request, row, &system, error);
  if (status != outcome::ok) return status;
  const member_context context = {.request = request,
                                  .out = out,
                                  .row = row,
                                  .system = &system,
                                  .error = error};
  return add_messages_other_members(context);
}

static outcome chat_body(json_object *out, json_object *request,
                         const provider_entry *row)
{
  return add_chat_leading_members(out, request, row) &&
                 add_chat_other_members(out, request) &&
                 add_stream_usage_option(out, request, row)
             ? outcome::ok
             : outcome::out_of_memory;
}

outcome translate_chat(json_object *request, const provider_entry *row,
                       sized_text *body, request_error *error)
{
  json_ptr out(json_object_new_object());
  if (out == nullptr) return outcome::out_of_memory;
  const outcome status = row->dialect == chat_dialect::anthropic_messages
                             ? messages_body(out.get(), request, row, error)
                             : chat_body(out.get(), request, row);
  if (status != outcome::ok) return status;
  return write_body_text(out.get(), body);
}
