// A chat to a chat-completions row: its members shared with the chat by
// reference, so numbers keep their digits and members the daemon knows
// nothing of go as they came.
#include <json-c/json.h>

#include "common/body_text.h"
#include "common/json_helpers.h"
#include "dialects/chat_form.h"
#include "dialects/openai_chat/openai_chat.h"

static bool add_leading_members(json_object *out, json_object *chat,
                                const provider_entry *row)
{
  json_object *messages = nullptr;
  json_object_object_get_ex(chat, "messages", &messages);
  if (messages != nullptr &&
      !add_member(out, "messages", json_object_get(messages)))
    return false;
  return add_member(out, "model", chat_model(chat, row->default_model));
}

// Every key but the daemon's own and the two written above, in the chat's
// order.
static bool add_other_members(json_object *out, json_object *chat)
{
  json_object_object_foreach(chat, key, value)
  {
    if (!is_written_apart(key) && !pass_member(out, key, value)) return false;
  }
  return true;
}

// A streamed chat's token counts, where the row's provider sends them only
// when asked; a client's own "stream_options" stays as given.
static bool add_stream_usage_option(json_object *out, json_object *chat,
                                    const provider_entry *row)
{
  if (!row->stream_usage_option || !asks_for_stream(chat) ||
      json_object_object_get_ex(chat, "stream_options", nullptr))
    return true;
  json_object *options = json_object_new_object();
  if (options == nullptr ||
      !add_member(options, "include_usage", json_object_new_boolean(1))) {
    json_object_put(options);
    return false;
  }
  return add_member(out, "stream_options", options);
}

outcome openai_chat_write_request(json_object *chat, const provider_entry *row,
                                  sized_text *body, request_error * /*error*/)
{
  json_ptr out(json_object_new_object());
  if (out == nullptr || !add_leading_members(out.get(), chat, row) ||
      !add_other_members(out.get(), chat) ||
      !add_stream_usage_option(out.get(), chat, row))
    return outcome::out_of_memory;
  return write_body_text(out.get(), body);
}
