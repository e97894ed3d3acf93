// What every writer of a provider body reads the chat form by. Values are
// shared with the chat by reference: releasing a body's tree and then the
// chat frees each value once.
#include "dialects/chat_form.h"

#include <cstring>

#include "common/json_helpers.h"

static constexpr const char *DAEMON_KEYS[] = {
    "token",   "provider", "list_models", "command",
    "retries", "fallback", "cache"};

bool is_daemon_key(const char *key)
{
  for (const char *own : DAEMON_KEYS)
    if (strcmp(key, own) == 0) return true;
  return false;
}

bool is_written_apart(const char *key)
{
  return is_daemon_key(key) || strcmp(key, "model") == 0 ||
         strcmp(key, "messages") == 0;
}

json_object *chat_model(json_object *chat, const char *default_model)
{
  json_object *model = string_member(chat, "model");
  if (model != nullptr && json_object_get_string_len(model) > 0)
    return json_object_get(model);
  return json_object_new_string(default_model);
}

bool pass_member(json_object *out, const char *key, json_object *value)
{
  if (json_object_object_add(out, key, json_object_get(value)) == 0)
    return true;
  json_object_put(value);
  return false;
}

bool asks_for_stream(json_object *chat)
{
  json_object *stream = nullptr;
  return json_object_object_get_ex(chat, "stream", &stream) &&
         json_object_is_type(stream, json_type_boolean) &&
         json_object_get_boolean(stream);
}
