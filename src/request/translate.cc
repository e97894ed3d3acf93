// Translation of a chat request into the body a provider's chat endpoint
// expects. A row of the messages dialect gets the messages form, every other
// row the chat-completions form. Keys meant for the daemon stay out of both.
// Values are shared with the request by reference: releasing the output and
// then the request frees each value once.
#include "request/translate.h"

#include <cstdlib>
#include <cstring>

#include "common/json_helpers.h"
#include "common/limits.h"

static bool is_string(json_object *value, const char *text)
{
  const size_t len = strlen(text);
  return json_object_is_type(value, json_type_string) &&
         static_cast<size_t>(json_object_get_string_len(value)) == len &&
         memcmp(json_object_get_string(value), text, len) == 0;
}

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
static constexpr const char *OWN_KEYS[] = {"token", "provider", "list_models",
                                           "command"};

static bool is_own_key(const char *key)
{
  for (const char *own : OWN_KEYS)
    if (strcmp(key, own) == 0) return true;
  return false;
}

// Anthropic takes system prompts in a member of their own (see
// add_system_member) and rejects messages without a role; such elements are
// dropped, everything else passes.
static bool passes_role_filter(json_object *message)
{
  json_object *role = nullptr;
  if (!json_object_is_type(message, json_type_object) ||
      !json_object_object_get_ex(message, "role", &role) || role == nullptr)
    return false;
  return !is_string(role, "system");
}

// New array of the elements of messages that pass the role filter; the empty
// array when messages is not an array. Null when memory runs out.
static json_object *filtered_messages(json_object *messages)
{
  json_object *array = json_object_new_array();
  if (array == nullptr || !json_object_is_type(messages, json_type_array))
    return array;
  const size_t count = json_object_array_length(messages);
  for (size_t i = 0; i < count; i++) {
    json_object *message = json_object_array_get_idx(messages, i);
    if (!passes_role_filter(message)) continue;
    if (json_object_array_add(array, json_object_get(message)) != 0) {
      json_object_put(message);
      json_object_put(array);
      return nullptr;
    }
  }
  return array;
}

// The content of a "system" message when it is a string, else null.
static json_object *system_text_of(json_object *message)
{
  json_object *role = nullptr;
  if (!json_object_object_get_ex(message, "role", &role) ||
      !is_string(role, "system"))
    return nullptr;
  return string_member(message, "content");
}

// The string contents of the "system" messages, joined by a blank line in
// their order, as a new string; null when there are none or memory runs out
// (*out_of_memory tells which).
static json_object *joined_system_text(json_object *messages,
                                       bool *out_of_memory)
{
  *out_of_memory = false;
  if (!json_object_is_type(messages, json_type_array)) return nullptr;
  static constexpr char SEPARATOR[] = "\n\n";
  const size_t count = json_object_array_length(messages);
  size_t total = 0;
  size_t parts = 0;
  for (size_t i = 0; i < count; i++) {
    json_object *content =
        system_text_of(json_object_array_get_idx(messages, i));
    if (content == nullptr) continue;
    total += static_cast<size_t>(json_object_get_string_len(content));
    parts++;
  }
  if (parts == 0) return nullptr;
  total += (parts - 1) * (sizeof SEPARATOR - 1);
  char *text = static_cast<char *>(malloc(total + 1));
  if (text == nullptr) {
    *out_of_memory = true;
    return nullptr;
  }
  size_t len = 0;
  for (size_t i = 0; i < count; i++) {
    json_object *content =
        system_text_of(json_object_array_get_idx(messages, i));
    if (content == nullptr) continue;
    if (len > 0) {
      memcpy(text + len, SEPARATOR, sizeof SEPARATOR - 1);
      len += sizeof SEPARATOR - 1;
    }
    const auto part_len =
        static_cast<size_t>(json_object_get_string_len(content));
    memcpy(text + len, json_object_get_string(content), part_len);
    len += part_len;
  }
  json_object *joined = json_object_new_string_len(text, static_cast<int>(len));
  free(text);
  *out_of_memory = joined == nullptr;
  return joined;
}

// The messages form takes system prompts in a top-level "system": the
// system messages' texts go there, unless the request brings its own, which
// is copied as it stands with the other keys. False when memory runs out.
static bool add_system_member(json_object *out, json_object *request,
                              json_object *messages)
{
  if (json_object_object_get_ex(request, "system", nullptr)) return true;
  bool out_of_memory = false;
  json_object *system = joined_system_text(messages, &out_of_memory);
  if (system == nullptr) return !out_of_memory;
  return add_member(out, "system", system);
}

static bool add_leading_members(json_object *out, json_object *request,
                                const provider_entry *row)
{
  json_object *messages = nullptr;
  json_object_object_get_ex(request, "messages", &messages);
  // Each value is made only when the member before it was added, so a
  // failure leaves nothing unowned.
  if (row->dialect == chat_dialect::anthropic_messages)
    return add_member(out, "model", body_model(request, row)) &&
           add_member(out, "max_tokens",
                      json_object_new_int(DEFAULT_MAX_TOKENS)) &&
           add_member(out, "messages", filtered_messages(messages)) &&
           add_system_member(out, request, messages);
  if (messages != nullptr &&
      !add_member(out, "messages", json_object_get(messages)))
    return false;
  return add_member(out, "model", body_model(request, row));
}

// Every key but the daemon's own and the two written above, in the
// request's order. An existing key ("max_tokens") keeps its position.
static bool add_other_members(json_object *out, json_object *request)
{
  json_object_object_foreach(request, key, value)
  {
    if (is_own_key(key) || strcmp(key, "model") == 0 ||
        strcmp(key, "messages") == 0)
      continue;
    // value may be JSON null, which json-c represents as a null pointer.
    if (json_object_object_add(out, key, json_object_get(value)) != 0) {
      json_object_put(value);
      return false;
    }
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

char *build_translated_body(json_object *request, const provider_entry *row)
{
  json_object *out = json_object_new_object();
  if (out == nullptr) return nullptr;
  char *body = nullptr;
  if (add_leading_members(out, request, row) &&
      add_other_members(out, request) &&
      add_stream_usage_option(out, request, row))
    body = json_text_to_heap(out, JSON_C_TO_STRING_PLAIN);
  json_object_put(out);
  return body;
}
