// The messages a messages-form client sends, rewritten for the chat form.
// The chat form keeps a tool's result in a message of its own right after
// the assistant turn that called it, where the messages form puts it in the
// next user message: a user message's tool results become tool messages, in
// order, ahead of whatever else the message holds.
#include "dialects/anthropic_messages/client_messages.h"

#include <cstring>

#include "common/body_text.h"
#include "common/json_helpers.h"
#include "common/owned.h"
#include "dialects/anthropic_messages/content_parts.h"
#include "dialects/chat_answer.h"

// A new object {"role": role, "content": content}; takes content (null:
// JSON null). Null when memory runs out.
static json_object *chat_message(const char *role, json_object *content)
{
  json_object *message = json_object_new_object();
  if (message == nullptr ||
      !add_member(message, "role", json_object_new_string(role))) {
    json_object_put(message);
    json_object_put(content);
    return nullptr;
  }
  if (json_object_object_add(message, "content", content) != 0) {
    json_object_put(message);
    json_object_put(content);
    return nullptr;
  }
  return message;
}

static json_object *string_of(const byte_buffer &text)
{
  return json_object_new_string_len(text.text(), static_cast<int>(text.size()));
}

// ---- a user message's blocks as content parts ------------------------------

// {"type":"text","text":…} for a text block; its cache_control and
// citations have no equivalent.
static outcome text_part(json_object *block, const char *where,
                         json_object **part, request_error *error)
{
  json_object *text = string_member(block, "text");
  if (text == nullptr)
    return refuse(error, "%s: a text block needs a string text", where);
  json_ptr made(typed_object("text"));
  if (made == nullptr || !add_member(made.get(), "text", json_object_get(text)))
    return outcome::out_of_memory;
  *part = made.release();
  return outcome::ok;
}

// "data:<media type>;base64,<data>" for a base64 source, or null when it
// lacks either string or memory runs out (*lacks tells which).
static json_object *data_url(json_object *source, bool *lacks)
{
  json_object *media_type = string_member(source, "media_type");
  json_object *data = string_member(source, "data");
  *lacks = media_type == nullptr || data == nullptr;
  if (*lacks) return nullptr;
  byte_buffer url;
  static constexpr char SCHEME[] = "data:";
  static constexpr char MARK[] = ";base64,";
  if (!url.append(SCHEME, sizeof SCHEME - 1) ||
      !append_string_value(&url, media_type) ||
      !url.append(MARK, sizeof MARK - 1) || !append_string_value(&url, data))
    return nullptr;
  return string_of(url);
}

// {"type":"image_url","image_url":{"url":…}} for an image given as base64
// bytes (a data: URL) or by its URL; an uploaded file's id has no
// equivalent.
static outcome image_part(json_object *block, const char *where,
                          json_object **part, request_error *error)
{
  json_object *source = member(block, "source");
  json_object *type = member(source, "type");
  json_object *url = nullptr;
  if (string_is(type, "base64")) {
    bool lacks = false;
    url = data_url(source, &lacks);
    if (lacks)
      return refuse(error,
                    "%s.source: a base64 image needs a string media_type and "
                    "data",
                    where);
    if (url == nullptr) return outcome::out_of_memory;
  } else if (string_is(type, "url") &&
             string_member(source, "url") != nullptr) {
    url = json_object_get(string_member(source, "url"));
  } else {
    return refuse(error,
                  "%s.source: an image is sent to this row as base64 data or "
                  "a URL",
                  where);
  }
  json_ptr image_url(json_object_new_object());
  if (image_url == nullptr || !add_member(image_url.get(), "url", url))
    return outcome::out_of_memory;
  json_ptr made(typed_object("image_url"));
  if (made == nullptr ||
      !add_member(made.get(), "image_url", image_url.release()))
    return outcome::out_of_memory;
  *part = made.release();
  return outcome::ok;
}

// A document block: a base64 PDF becomes a file part, plain text a text
// part; a document by URL, by file id or of blocks has no equivalent.
static outcome document_part(json_object *block, const char *where,
                             json_object **part, request_error *error)
{
  json_object *source = member(block, "source");
  json_object *type = member(source, "type");
  if (string_is(type, "text") && string_member(source, "data") != nullptr) {
    json_ptr made(typed_object("text"));
    if (made == nullptr ||
        !add_member(made.get(), "text",
                    json_object_get(string_member(source, "data"))))
      return outcome::out_of_memory;
    *part = made.release();
    return outcome::ok;
  }
  if (!string_is(type, "base64") ||
      !string_is(member(source, "media_type"), "application/pdf"))
    return refuse(error,
                  "%s.source: a document is sent to this row as a base64 PDF "
                  "or plain text",
                  where);
  bool lacks = false;
  json_ptr url(data_url(source, &lacks));
  if (lacks)
    return refuse(error, "%s.source: a base64 document needs a string data",
                  where);
  json_object *title = string_member(block, "title");
  json_ptr file(json_object_new_object());
  if (url == nullptr || file == nullptr ||
      !add_member(file.get(), "filename",
                  title != nullptr ? json_object_get(title)
                                   : json_object_new_string("document.pdf")) ||
      !add_member(file.get(), "file_data", url.release()))
    return outcome::out_of_memory;
  json_ptr made(typed_object("file"));
  if (made == nullptr || !add_member(made.get(), "file", file.release()))
    return outcome::out_of_memory;
  *part = made.release();
  return outcome::ok;
}

// {"role":"tool","tool_call_id":…,"content":…} for a tool_result block:
// its text, the text blocks of its content a blank line apart. Its is_error
// flag has no equivalent; an image or other block in a result is refused,
// as a tool message holds text only.
static outcome tool_message(json_object *block, const char *where,
                            json_object **message, request_error *error)
{
  json_object *id = string_member(block, "tool_use_id");
  if (id == nullptr)
    return refuse(error, "%s: a tool result needs a string tool_use_id", where);
  json_object *content = member(block, "content");
  json_object *text = nullptr;
  if (content == nullptr) {
    text = json_object_new_string("");
  } else if (is_string(content)) {
    text = json_object_get(content);
  } else if (json_object_is_type(content, json_type_array)) {
    byte_buffer joined;
    for (size_t i = 0; i < json_object_array_length(content); i++) {
      json_object *element = json_object_array_get_idx(content, i);
      json_object *element_text = string_member(element, "text");
      if (!string_is(member(element, "type"), "text") ||
          element_text == nullptr)
        return refuse(error,
                      "%s.content[%zu]: a tool result holds text only for "
                      "this row",
                      where, i);
      if (!append_paragraph(&joined, element_text))
        return outcome::out_of_memory;
    }
    text = string_of(joined);
  } else {
    return refuse(error, "%s.content must be a string or an array of blocks",
                  where);
  }
  if (text == nullptr) return outcome::out_of_memory;
  json_ptr made(chat_message("tool", text));
  if (made == nullptr ||
      !add_member(made.get(), "tool_call_id", json_object_get(id)))
    return outcome::out_of_memory;
  *message = made.release();
  return outcome::ok;
}

// The content part for one block of a user message that is no tool result.
static outcome user_part(json_object *block, json_object *type,
                         const char *where, json_object **part,
                         request_error *error)
{
  if (string_is(type, "text")) return text_part(block, where, part, error);
  if (string_is(type, "image")) return image_part(block, where, part, error);
  if (string_is(type, "document"))
    return document_part(block, where, part, error);
  return refuse(
      error, "%s: blocks of this type have no equivalent for this row", where);
}

// A user message written in blocks: its tool results as tool messages, then
// the rest as one user message of parts (none when it held only results).
static outcome append_user_message(json_object *blocks, const char *where,
                                   json_object *out, request_error *error)
{
  json_ptr parts(json_object_new_array());
  if (parts == nullptr) return outcome::out_of_memory;
  bool has_results = false;
  const size_t count = json_object_array_length(blocks);
  for (size_t i = 0; i < count; i++) {
    json_object *block = json_object_array_get_idx(blocks, i);
    const request_place place = place_in_request("%s[%zu]", where, i);
    json_object *type = string_member(block, "type");
    if (type == nullptr)
      return refuse(error, "%s: a block needs a string type", place.text);
    json_object *made = nullptr;
    const bool is_result = string_is(type, "tool_result");
    const outcome status =
        is_result ? tool_message(block, place.text, &made, error)
                  : user_part(block, type, place.text, &made, error);
    if (status != outcome::ok) return status;
    if (!append_element(is_result ? out : parts.get(), made))
      return outcome::out_of_memory;
    has_results = has_results || is_result;
  }
  if (has_results && json_object_array_length(parts.get()) == 0)
    return outcome::ok;
  return append_element(out, chat_message("user", parts.release()))
             ? outcome::ok
             : outcome::out_of_memory;
}

// ---- an assistant message's blocks ----------------------------------------

// {"id":…,"type":"function","function":{"name":…,"arguments":…}} for a
// tool_use block, its input written out as the arguments' JSON text
// (numbers keep their digits).
static outcome tool_call(json_object *block, const char *where,
                         json_object **call, request_error *error)
{
  json_object *id = string_member(block, "id");
  json_object *name = string_member(block, "name");
  if (id == nullptr || name == nullptr)
    return refuse(error, "%s: a tool_use block needs a string id and name",
                  where);
  json_object *input = member(block, "input");
  sized_text arguments;
  if (input == nullptr) {
    arguments.text.reset(copy_to_heap("{}", 2));
    arguments.len = 2;
    if (!arguments) return outcome::out_of_memory;
  } else if (write_body_text(input, &arguments) != outcome::ok) {
    return outcome::out_of_memory;
  }
  json_ptr function(json_object_new_object());
  if (function == nullptr ||
      !add_member(function.get(), "name", json_object_get(name)) ||
      !add_member(function.get(), "arguments",
                  json_object_new_string_len(arguments.data(),
                                             static_cast<int>(arguments.len))))
    return outcome::out_of_memory;
  json_ptr made(json_object_new_object());
  if (made == nullptr || !add_member(made.get(), "id", json_object_get(id)) ||
      !add_member(made.get(), "type", json_object_new_string("function")) ||
      !add_member(made.get(), "function", function.release()))
    return outcome::out_of_memory;
  *call = made.release();
  return outcome::ok;
}

// An assistant message written in blocks: its text blocks joined, its
// tool_use blocks as tool_calls. Thinking is the provider's own and has no
// equivalent.
static outcome append_assistant_message(json_object *blocks, const char *where,
                                        json_object *out, request_error *error)
{
  byte_buffer text;
  json_ptr calls(json_object_new_array());
  if (calls == nullptr) return outcome::out_of_memory;
  const size_t count = json_object_array_length(blocks);
  for (size_t i = 0; i < count; i++) {
    json_object *block = json_object_array_get_idx(blocks, i);
    const request_place place = place_in_request("%s[%zu]", where, i);
    json_object *type = string_member(block, "type");
    if (string_is(type, "thinking") || string_is(type, "redacted_thinking"))
      continue;
    if (string_is(type, "text")) {
      json_object *block_text = string_member(block, "text");
      if (block_text == nullptr)
        return refuse(error, "%s: a text block needs a string text",
                      place.text);
      if (!append_paragraph(&text, block_text)) return outcome::out_of_memory;
      continue;
    }
    if (!string_is(type, "tool_use"))
      return refuse(error,
                    "%s: blocks of this type have no equivalent for this row",
                    place.text);
    json_object *call = nullptr;
    const outcome status = tool_call(block, place.text, &call, error);
    if (status != outcome::ok) return status;
    if (!append_element(calls.get(), call)) return outcome::out_of_memory;
  }
  const bool has_calls = json_object_array_length(calls.get()) > 0;
  // A turn of tool calls alone has no text: null, as the chat form writes it.
  json_object *content = nullptr;
  if (!has_calls || !text.empty()) {
    content = string_of(text);
    if (content == nullptr) return outcome::out_of_memory;
  }
  json_ptr message(chat_message("assistant", content));
  if (message == nullptr ||
      (has_calls && !add_member(message.get(), "tool_calls", calls.release())))
    return outcome::out_of_memory;
  return append_element(out, message.release()) ? outcome::ok
                                                : outcome::out_of_memory;
}

// ---- the list -------------------------------------------------------------

static outcome append_system_message(json_object *content, const char *where,
                                     json_object *out, request_error *error)
{
  byte_buffer text;
  const outcome status = append_system_text(content, where, &text, error);
  if (status != outcome::ok) return status;
  json_object *joined = string_of(text);
  if (joined == nullptr) return outcome::out_of_memory;
  return append_element(out, chat_message("system", joined))
             ? outcome::ok
             : outcome::out_of_memory;
}

// One message of the list, into out.
static outcome append_message(json_object *message, const char *where,
                              json_object *out, request_error *error)
{
  if (!json_object_is_type(message, json_type_object))
    return refuse(error, "%s must be an object", where);
  json_object *role = member(message, "role");
  json_object *content = member(message, "content");
  const request_place content_place = place_in_request("%s.content", where);
  if (string_is(role, "system"))
    return append_system_message(content, content_place.text, out, error);
  const bool is_user = string_is(role, "user");
  if (!is_user && !string_is(role, "assistant"))
    return refuse(error, "%s.role must be user, assistant or system", where);
  if (is_string(content))
    return append_element(out, chat_message(is_user ? "user" : "assistant",
                                            json_object_get(content)))
               ? outcome::ok
               : outcome::out_of_memory;
  if (!json_object_is_type(content, json_type_array))
    return refuse(error, "%s must be a string or an array of blocks",
                  content_place.text);
  return is_user ? append_user_message(content, content_place.text, out, error)
                 : append_assistant_message(content, content_place.text, out,
                                            error);
}

outcome read_client_messages(json_object *messages, json_object *out,
                             request_error *error)
{
  if (!json_object_is_type(messages, json_type_array))
    return refuse(error, "messages must be an array");
  const size_t count = json_object_array_length(messages);
  for (size_t i = 0; i < count; i++) {
    const outcome status =
        append_message(json_object_array_get_idx(messages, i),
                       place_in_request("messages[%zu]", i).text, out, error);
    if (status != outcome::ok) return status;
  }
  return outcome::ok;
}
