// Rewriting the chat form's message list for the messages API. The API
// knows two roles, user and assistant; tool results travel as blocks of a
// user message, and a run of results answering one assistant turn must sit
// in one message. A message whose content needs no change is shared with
// the request; one that changes is rebuilt with its role, its new content
// and its other members as given.
#include "dialects/anthropic_messages/messages.h"

#include <cstdio>
#include <cstring>

#include "common/json_helpers.h"
#include "common/json_reader.h"
#include "common/owned.h"
#include "dialects/anthropic_messages/content_parts.h"

// message with content in place of its own and without "tool_calls": role,
// content, then the other members as given. Takes content; null when memory
// runs out.
static json_object *rebuilt_message(json_object *message, json_object *content)
{
  json_ptr made(json_object_new_object());
  if (made == nullptr) {
    json_object_put(content);
    return nullptr;
  }
  if (!add_member(made.get(), "role",
                  json_object_get(member(message, "role")))) {
    json_object_put(content);
    return nullptr;
  }
  if (!add_member(made.get(), "content", content)) return nullptr;
  json_object_object_foreach(message, key, value)
  {
    if (strcmp(key, "role") == 0 || strcmp(key, "content") == 0 ||
        strcmp(key, "tool_calls") == 0)
      continue;
    // value may be JSON null, which json-c represents as a null pointer.
    if (json_object_object_add(made.get(), key, json_object_get(value)) != 0) {
      json_object_put(value);
      return nullptr;
    }
  }
  return made.release();
}

// The object a tool call's arguments text holds, strictly read, in *input
// (left null when the text is not one JSON object).
static outcome arguments_object(json_object *arguments, json_object **input)
{
  json_ptr parsed;
  const outcome read = read_json(
      json_object_get_string(arguments),
      static_cast<size_t>(json_object_get_string_len(arguments)), &parsed);
  if (read == outcome::out_of_memory) return read;
  if (json_object_is_type(parsed.get(), json_type_object))
    *input = parsed.release();
  return outcome::ok;
}

// {"type":"tool_use","id":…,"name":…,"input":…} for one tool call.
static outcome tool_use_block(json_object *call, const char *where,
                              json_object *blocks, request_error *error)
{
  json_object *type = member(call, "type");
  if (type != nullptr && !string_is(type, "function"))
    return refuse(error, "%s: only function tool calls have an equivalent",
                  where);
  json_object *id = string_member(call, "id");
  json_object *function = member(call, "function");
  json_object *name = string_member(function, "name");
  if (id == nullptr || name == nullptr)
    return refuse(error, "%s: a tool call needs a string id and function.name",
                  where);
  json_object *arguments = member(function, "arguments");
  json_object *input = nullptr;
  if (json_object_is_type(arguments, json_type_object))
    input = json_object_get(arguments);
  else if (json_object_is_type(arguments, json_type_string) &&
           arguments_object(arguments, &input) != outcome::ok)
    return outcome::out_of_memory;
  if (input == nullptr)
    return refuse(error,
                  "%s.function.arguments: the arguments must be a JSON object",
                  where);
  json_object *block = typed_object("tool_use");
  if (block == nullptr || !add_member(block, "id", json_object_get(id)) ||
      !add_member(block, "name", json_object_get(name))) {
    json_object_put(input);
    json_object_put(block);
    return outcome::out_of_memory;
  }
  if (!add_member(block, "input", input)) {
    json_object_put(block);
    return outcome::out_of_memory;
  }
  return append_element(blocks, block) ? outcome::ok : outcome::out_of_memory;
}

// An assistant turn's text, as blocks ahead of its tool calls: a non-empty
// string becomes one text block, parts become their blocks.
static outcome assistant_text_blocks(json_object *content, const char *where,
                                     json_object *blocks, request_error *error)
{
  if (content == nullptr) return outcome::ok;
  if (json_object_is_type(content, json_type_array))
    return append_part_blocks(content, where, blocks, error);
  if (!json_object_is_type(content, json_type_string))
    return refuse(error, "%s: the content must be a string or parts", where);
  if (json_object_get_string_len(content) == 0) return outcome::ok;
  json_object *block = typed_object("text");
  if (block == nullptr ||
      !add_member(block, "text", json_object_get(content))) {
    json_object_put(block);
    return outcome::out_of_memory;
  }
  return append_element(blocks, block) ? outcome::ok : outcome::out_of_memory;
}

// The content of an assistant message with tool calls: its text first, then
// one tool_use block per call, in order.
static outcome tool_call_content(json_object *message, const char *where,
                                 json_object **content, request_error *error)
{
  json_ptr blocks(json_object_new_array());
  if (blocks == nullptr) return outcome::out_of_memory;
  outcome status = assistant_text_blocks(
      member(message, "content"), place_in_request("%s.content", where).text,
      blocks.get(), error);
  if (status != outcome::ok) return status;
  json_object *calls = member(message, "tool_calls");
  if (!json_object_is_type(calls, json_type_array))
    return refuse(error, "%s.tool_calls: the tool calls must be an array",
                  where);
  for (size_t i = 0; i < json_object_array_length(calls); i++) {
    status =
        tool_use_block(json_object_array_get_idx(calls, i),
                       place_in_request("%s.tool_calls[%zu]", where, i).text,
                       blocks.get(), error);
    if (status != outcome::ok) return status;
  }
  *content = blocks.release();
  return outcome::ok;
}

// The new content of a user or assistant message written in parts.
static outcome part_content(json_object *message, const char *where,
                            json_object **content, request_error *error)
{
  json_ptr blocks(json_object_new_array());
  if (blocks == nullptr) return outcome::out_of_memory;
  const outcome status = append_part_blocks(
      member(message, "content"), place_in_request("%s.content", where).text,
      blocks.get(), error);
  if (status == outcome::ok) *content = blocks.release();
  return status;
}

// {"type":"tool_result","tool_use_id":…,"content":…} for a tool message.
static outcome tool_result_block(json_object *message, const char *where,
                                 json_object **block, request_error *error)
{
  json_object *id = string_member(message, "tool_call_id");
  if (id == nullptr)
    return refuse(error, "%s: a tool message needs a string tool_call_id",
                  where);
  json_object *content = member(message, "content");
  json_object *result_content = nullptr;
  if (json_object_is_type(content, json_type_string)) {
    result_content = json_object_get(content);
  } else if (json_object_is_type(content, json_type_array)) {
    const outcome status = part_content(message, where, &result_content, error);
    if (status != outcome::ok) return status;
  } else if (content != nullptr) {
    return refuse(error, "%s.content: the content must be a string or parts",
                  where);
  }
  json_object *made = typed_object("tool_result");
  if (made == nullptr ||
      !add_member(made, "tool_use_id", json_object_get(id))) {
    json_object_put(result_content);
    json_object_put(made);
    return outcome::out_of_memory;
  }
  if (result_content != nullptr &&
      !add_member(made, "content", result_content)) {
    json_object_put(made);
    return outcome::out_of_memory;
  }
  *block = made;
  return outcome::ok;
}

// Adds a tool message's result to the open run of results (*run, the
// content of the last user message made of results), or starts a run with a
// new user message.
static outcome add_tool_result(json_object *message, const char *where,
                               json_object *out, json_object **run,
                               request_error *error)
{
  json_object *block = nullptr;
  const outcome status = tool_result_block(message, where, &block, error);
  if (status != outcome::ok) return status;
  if (*run == nullptr) {
    json_object *user = json_object_new_object();
    json_object *results = json_object_new_array();
    if (user == nullptr || results == nullptr ||
        !add_member(user, "role", json_object_new_string("user"))) {
      json_object_put(results);
      json_object_put(user);
      json_object_put(block);
      return outcome::out_of_memory;
    }
    if (!add_member(user, "content", results)) {
      json_object_put(user);
      json_object_put(block);
      return outcome::out_of_memory;
    }
    // The list owns the message and its content; the run borrows the content
    // to grow it while results follow.
    if (!append_element(out, user)) {
      json_object_put(block);
      return outcome::out_of_memory;
    }
    *run = results;
  }
  return append_element(*run, block) ? outcome::ok : outcome::out_of_memory;
}

// The messages-form element for a user or assistant message, in *element
// (new or shared).
static outcome conversation_element(json_object *message, const char *where,
                                    json_object **element, request_error *error)
{
  json_object *role = member(message, "role");
  json_object *content = nullptr;
  outcome status = outcome::ok;
  const bool is_assistant = string_is(role, "assistant");
  if (is_assistant && member(message, "tool_calls") != nullptr)
    status = tool_call_content(message, where, &content, error);
  else if ((is_assistant || string_is(role, "user")) &&
           json_object_is_type(member(message, "content"), json_type_array))
    status = part_content(message, where, &content, error);
  if (status != outcome::ok) return status;
  if (content == nullptr) {
    *element = json_object_get(message);
    return outcome::ok;
  }
  *element = rebuilt_message(message, content);
  return *element != nullptr ? outcome::ok : outcome::out_of_memory;
}

outcome translate_messages(json_object *messages, json_object *out,
                           byte_buffer *system, request_error *error)
{
  if (!json_object_is_type(messages, json_type_array)) return outcome::ok;
  json_object *run = nullptr;  // the open run of tool results, borrowed
  const size_t count = json_object_array_length(messages);
  for (size_t i = 0; i < count; i++) {
    json_object *message = json_object_array_get_idx(messages, i);
    json_object *role = member(message, "role");
    if (!json_object_is_type(message, json_type_object) || role == nullptr)
      continue;
    const request_place place = place_in_request("messages[%zu]", i);
    const char *where = place.text;
    outcome status;
    if (string_is(role, "system") || string_is(role, "developer")) {
      status = append_system_text(member(message, "content"),
                                  place_in_request("%s.content", where).text,
                                  system, error);
    } else if (string_is(role, "tool")) {
      status = add_tool_result(message, where, out, &run, error);
    } else {
      json_object *element = nullptr;
      status = conversation_element(message, where, &element, error);
      if (status == outcome::ok && !append_element(out, element))
        status = outcome::out_of_memory;
      run = nullptr;
    }
    if (status != outcome::ok) return status;
  }
  return outcome::ok;
}
