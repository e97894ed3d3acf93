// A chat in the messages form: its leading members first, then every other
// member in the chat's order, through its rule where the form has one
// (members.h). Values are shared with the chat by reference.
#include <json-c/json.h>

#include "common/body_text.h"
#include "common/byte_buffer.h"
#include "common/json_helpers.h"
#include "common/limits.h"
#include "dialects/anthropic_messages/anthropic_messages.h"
#include "dialects/anthropic_messages/members.h"
#include "dialects/anthropic_messages/messages.h"
#include "dialects/chat_form.h"

// "model", "max_tokens" (the chat's own value, or "max_completion_tokens",
// replaces it in place), "messages" rewritten, and "system" holding the
// system messages' text unless the chat brings its own, which then takes
// the text in its place.
static outcome add_leading_members(json_object *out, json_object *chat,
                                   const provider_entry *row,
                                   byte_buffer *system, request_error *error)
{
  json_object *messages = nullptr;
  json_object_object_get_ex(chat, "messages", &messages);
  // Each value is made only when the member before it was added, so a
  // failure leaves nothing unowned.
  if (!add_member(out, "model", chat_model(chat, row->default_model)) ||
      !add_member(out, "max_tokens", json_object_new_int(DEFAULT_MAX_TOKENS)))
    return outcome::out_of_memory;
  json_object *list = json_object_new_array();
  if (!add_member(out, "messages", list)) return outcome::out_of_memory;
  const outcome status = translate_messages(messages, list, system, error);
  if (status != outcome::ok || system->empty() ||
      json_object_object_get(chat, "system") != nullptr)
    return status;
  return add_member(out, "system",
                    json_object_new_string_len(
                        system->data(), static_cast<int>(system->size())))
             ? outcome::ok
             : outcome::out_of_memory;
}

static outcome add_other_members(const member_context &context)
{
  json_object_object_foreach(context.request, key, value)
  {
    if (is_written_apart(key)) continue;
    bool has_rule = false;
    const outcome status = apply_member_rule(context, key, value, &has_rule);
    if (status != outcome::ok) return status;
    if (!has_rule && !pass_member(context.out, key, value))
      return outcome::out_of_memory;
  }
  return outcome::ok;
}

outcome messages_write_request(json_object *chat, const provider_entry *row,
                               sized_text *body, request_error *error)
{
  json_ptr out(json_object_new_object());
  if (out == nullptr) return outcome::out_of_memory;
  byte_buffer system;
  outcome status = add_leading_members(out.get(), chat, row, &system, error);
  if (status != outcome::ok) return status;
  const member_context context = {.request = chat,
                                  .out = out.get(),
                                  .row = row,
                                  .system = &system,
                                  .error = error};
  status = add_other_members(context);
  if (status != outcome::ok) return status;
  return write_body_text(out.get(), body);
}
