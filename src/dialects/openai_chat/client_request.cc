// Chat-completions bodies from a client, read as the chat form.
#include "dialects/openai_chat/client_request.h"

#include "common/json_helpers.h"
#include "common/json_reader.h"

// The door's own headers ask for the answer cache, never a body's "cache".
static const char *const DAEMON_KEYS[] = {"provider",    "token", "command",
                                          "list_models", "info",  "cache"};

// Strict about type: an absent member, the number 1 or the string "true" all read as false, so a
// malformed flag leaves its option off and does not decline the request.
static bool is_true(json_object *value)
{
  return json_object_is_type(value, json_type_boolean) &&
         json_object_get_boolean(value);
}

outcome openai_chat_read_client_request(const char *body, size_t len,
                                        openai_client_request *out,
                                        client_error *error)
{
  json_ptr chat;
  const char *why = nullptr;
  const outcome read = read_json(body, len, &chat, &why);
  // Returned before *error is touched: running out of memory is not the client's mistake and must
  // not become a 400.
  if (read == outcome::out_of_memory) return read;
  // A body such as [1] parses but stops here, so the lookups and deletions below work on an
  // object.
  if (read != outcome::ok ||
      !json_object_is_type(chat.get(), json_type_object)) {
    set_client_error(error, 400, nullptr, nullptr,
                     "We could not parse the JSON body of your request: %s",
                     read != outcome::ok && why != nullptr
                         ? why
                         : "it is not a JSON object");
    return outcome::declined;
  }
  if (!is_string(member(chat.get(), "model"))) {
    set_client_error(error, 400, nullptr, "model",
                     "you must provide a model parameter (a string, "
                     "\"row/model\")");
    return outcome::declined;
  }
  // Deleting an absent key does nothing, so no presence test is needed.
  for (const char *key : DAEMON_KEYS) json_object_object_del(chat.get(), key);
  out->is_streamed = is_true(member(chat.get(), "stream"));
  out->include_usage =
      is_true(member(member(chat.get(), "stream_options"), "include_usage"));
  // Comes last because both flags are read through chat, which is empty after the move; a declined
  // body leaves *out untouched.
  out->chat = std::move(chat);
  return outcome::ok;
}
