// Building velto's requests with json-c. Members the command line sets with
// options of their own cannot come in through -o, so one request never
// carries two answers to the same question.
#include "cli/request.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/json_helpers.h"

namespace {

struct reserved_member {
  const char *key;
  const char *instead;  // how to set it
};

const reserved_member RESERVED[] = {
    {"provider", "-p/--provider"},
    {"token", "--token or VELTO_TOKEN"},
    {"model", "-m/--model"},
    {"messages", "PROMPT and -s/--system"},
    {"stream", "--stream/--no-stream"},
    {"list_models", "velto models"},
    {"command", "velto raw"},
};

struct free_text {
  void operator()(char *text) const { free(text); }
};

}  // namespace

json_ptr option_value(const char *value, bool *is_null)
{
  json_ptr parsed = parse_whole_json(value, strlen(value), is_null);
  if (parsed != nullptr || *is_null) return parsed;
  return json_ptr(json_object_new_string(value));
}

static bool fail(char *error, size_t error_size, const char *reason)
{
  snprintf(error, error_size, "%s", reason);
  return false;
}

// The length of the key of one "KEY=VALUE", or 0 with a reason in error
// when the argument is malformed or names a reserved member.
static size_t body_option_key_len(const char *argument, char *error,
                                  size_t error_size)
{
  const char *equals = strchr(argument, '=');
  if (equals == nullptr || equals == argument) {
    snprintf(error, error_size, "-o wants KEY=VALUE, not '%s'", argument);
    return 0;
  }
  const auto key_len = static_cast<size_t>(equals - argument);
  for (const reserved_member &member : RESERVED) {
    if (strlen(member.key) == key_len &&
        strncmp(argument, member.key, key_len) == 0) {
      snprintf(error, error_size, "-o cannot set '%s': use %s", member.key,
               member.instead);
      return 0;
    }
  }
  return key_len;
}

bool check_body_options(const char *const *options, size_t count, char *error,
                        size_t error_size)
{
  for (size_t i = 0; i < count; i++)
    if (body_option_key_len(options[i], error, error_size) == 0) return false;
  return true;
}

// Adds one "KEY=VALUE" to request (a later KEY replaces an earlier one);
// false with a reason in error.
static bool add_body_option(json_object *request, const char *argument,
                            char *error, size_t error_size)
{
  const size_t key_len = body_option_key_len(argument, error, error_size);
  if (key_len == 0) return false;
  const char *equals = argument + key_len;
  const std::unique_ptr<char, free_text> key(copy_to_heap(argument, key_len));
  bool is_null = false;
  json_ptr value = option_value(equals + 1, &is_null);
  if (key == nullptr || (value == nullptr && !is_null))
    return fail(error, error_size, "out of memory");
  // json-c takes a null value as JSON null.
  if (json_object_object_add(request, key.get(), value.get()) != 0)
    return fail(error, error_size, "out of memory");
  value.release();
  return true;
}

// {"role": role, "content": text of len bytes}, or null.
static json_object *new_message(const char *role, const char *text, size_t len)
{
  json_ptr message(json_object_new_object());
  if (message == nullptr ||
      !add_member(message.get(), "role", json_object_new_string(role)) ||
      !add_member(message.get(), "content",
                  json_object_new_string_len(text, static_cast<int>(len))))
    return nullptr;
  return message.release();
}

// {"role": "user", "content": content}, content taken by reference.
static json_object *new_user_message(json_object *content)
{
  json_ptr message(json_object_new_object());
  if (message == nullptr ||
      !add_member(message.get(), "role", json_object_new_string("user")) ||
      !add_member(message.get(), "content", json_object_get(content)))
    return nullptr;
  return message.release();
}

// The messages array: the system text first when it travels as a message,
// then the earlier messages, then the new one.
static json_object *new_messages(const chat_parts &parts)
{
  json_ptr messages(json_object_new_array());
  if (messages == nullptr) return nullptr;
  if (parts.system != nullptr &&
      !append_element(messages.get(), new_message("system", parts.system,
                                                  strlen(parts.system))))
    return nullptr;
  const size_t earlier_count =
      parts.earlier != nullptr ? json_object_array_length(parts.earlier) : 0;
  for (size_t i = 0; i < earlier_count; i++)
    if (!append_element(
            messages.get(),
            json_object_get(json_object_array_get_idx(parts.earlier, i))))
      return nullptr;
  json_object *user = parts.content != nullptr
                          ? new_user_message(parts.content)
                          : new_message("user", parts.prompt, parts.prompt_len);
  if (!append_element(messages.get(), user)) return nullptr;
  return messages.release();
}

// "provider" and, when there is one, "token".
static bool add_route(json_object *request, const char *provider,
                      const char *token)
{
  if (!add_member(request, "provider", json_object_new_string(provider)))
    return false;
  return token == nullptr ||
         add_member(request, "token", json_object_new_string(token));
}

json_ptr build_chat_request(const chat_parts &parts, char *error,
                            size_t error_size)
{
  json_ptr request(json_object_new_object());
  const bool built = request != nullptr &&
                     add_route(request.get(), parts.provider, parts.token) &&
                     (parts.model == nullptr ||
                      add_member(request.get(), "model",
                                 json_object_new_string(parts.model))) &&
                     add_member(request.get(), "messages", new_messages(parts));
  if (!built) {
    fail(error, error_size, "out of memory");
    return nullptr;
  }
  for (size_t i = 0; i < parts.body_option_count; i++)
    if (!add_body_option(request.get(), parts.body_options[i], error,
                         error_size))
      return nullptr;
  if (parts.stream &&
      !add_member(request.get(), "stream", json_object_new_boolean(1))) {
    fail(error, error_size, "out of memory");
    return nullptr;
  }
  return request;
}

json_ptr build_models_request(const char *provider, const char *token)
{
  json_ptr request(json_object_new_object());
  if (request == nullptr ||
      !add_member(request.get(), "list_models", json_object_new_boolean(1)) ||
      !add_route(request.get(), provider, token))
    return nullptr;
  return request;
}
