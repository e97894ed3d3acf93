// One rule per chat-form member the messages API names differently, takes in
// another shape, or has no equivalent for. Two pairs combine: "user" goes
// into "metadata" as user_id, and "response_format" into "output_config" as
// its format; when the request has both members of a pair, the second
// member's rule writes the combined value and the first writes nothing.
#include "dialects/anthropic_messages/members.h"

#include <cstring>

#include "common/json_helpers.h"
#include "common/owned.h"
#include "dialects/chat_form.h"

static outcome written(bool added)
{
  return added ? outcome::ok : outcome::out_of_memory;
}

static outcome left_out() { return outcome::ok; }

// Writes key into the body; takes value.
static outcome write(const member_context &c, const char *key,
                     json_object *value)
{
  return written(add_member(c.out, key, value));
}

// A new object {key: value}; takes value.
static json_object *object_of(const char *key, json_object *value)
{
  json_object *object = json_object_new_object();
  if (object == nullptr || !add_member(object, key, value)) {
    if (object == nullptr) json_object_put(value);
    json_object_put(object);
    return nullptr;
  }
  return object;
}

// A copy of object (its members shared) with key set to value (taken).
static json_object *object_with(json_object *object, const char *key,
                                json_object *value)
{
  json_ptr copy(json_object_new_object());
  if (copy == nullptr) {
    json_object_put(value);
    return nullptr;
  }
  json_object_object_foreach(object, name, element)
  {
    // element may be JSON null, which json-c represents as a null pointer.
    if (json_object_object_add(copy.get(), name, json_object_get(element)) !=
        0) {
      json_object_put(element);
      json_object_put(value);
      return nullptr;
    }
  }
  if (!add_member(copy.get(), key, value)) return nullptr;
  return copy.release();
}

// ---- max_completion_tokens -------------------------------------------------

// The newer name of "max_tokens"; its value takes "max_tokens"'s place.
static outcome max_completion_tokens(const member_context &c,
                                     json_object *value)
{
  if (value == nullptr) return left_out();
  if (member(c.request, "max_tokens") != nullptr)
    return refuse(c.error,
                  "max_tokens and max_completion_tokens are both given");
  return write(c, "max_tokens", json_object_get(value));
}

// ---- stop ------------------------------------------------------------------

static outcome stop(const member_context &c, json_object *value)
{
  if (value == nullptr) return left_out();
  if (json_object_is_type(value, json_type_array))
    return write(c, "stop_sequences", json_object_get(value));
  if (!json_object_is_type(value, json_type_string))
    return refuse(c.error, "stop must be a string or an array of strings");
  json_object *sequences = json_object_new_array();
  if (sequences == nullptr) return outcome::out_of_memory;
  if (!append_element(sequences, json_object_get(value))) {
    json_object_put(sequences);
    return outcome::out_of_memory;
  }
  return write(c, "stop_sequences", sequences);
}

// ---- tools -----------------------------------------------------------------

// {"name","description","input_schema","strict"} for a function tool; a
// function without parameters takes none, which the API writes as an
// object schema.
static outcome function_tool(const member_context &c, json_object *tool,
                             size_t index, json_object **made)
{
  json_object *function = member(tool, "function");
  json_object *name = string_member(function, "name");
  if (name == nullptr)
    return refuse(c.error,
                  "tools[%zu]: a function tool needs a string "
                  "function.name",
                  index);
  json_ptr result(object_of("name", json_object_get(name)));
  if (result == nullptr) return outcome::out_of_memory;
  json_object *description = member(function, "description");
  if (description != nullptr &&
      !add_member(result.get(), "description", json_object_get(description)))
    return outcome::out_of_memory;
  json_object *parameters = member(function, "parameters");
  json_object *schema =
      parameters != nullptr
          ? json_object_get(parameters)
          : object_of("type", json_object_new_string("object"));
  if (!add_member(result.get(), "input_schema", schema))
    return outcome::out_of_memory;
  json_object *strict = member(function, "strict");
  if (strict != nullptr &&
      !add_member(result.get(), "strict", json_object_get(strict)))
    return outcome::out_of_memory;
  *made = result.release();
  return outcome::ok;
}

// Function tools are rewritten; any other element (a tool already in the
// messages form, a server tool) passes as given.
static outcome tools(const member_context &c, json_object *value)
{
  if (value == nullptr) return left_out();
  if (!json_object_is_type(value, json_type_array))
    return refuse(c.error, "tools must be an array");
  json_ptr list(json_object_new_array());
  if (list == nullptr) return outcome::out_of_memory;
  for (size_t i = 0; i < json_object_array_length(value); i++) {
    json_object *tool = json_object_array_get_idx(value, i);
    json_object *made = nullptr;
    if (string_is(member(tool, "type"), "function")) {
      const outcome status = function_tool(c, tool, i, &made);
      if (status != outcome::ok) return status;
    } else {
      made = json_object_get(tool);
    }
    if (!append_element(list.get(), made)) return outcome::out_of_memory;
  }
  return write(c, "tools", list.release());
}

// ---- tool_choice and parallel_tool_calls -----------------------------------

// "parallel_tool_calls": false asks for one tool call at most.
static bool asks_single_call(json_object *request)
{
  json_object *parallel = member(request, "parallel_tool_calls");
  return json_object_is_type(parallel, json_type_boolean) &&
         !json_object_get_boolean(parallel);
}

// The messages-form choice for a chat-form one, in *choice (new or shared).
static outcome choice_of(const member_context &c, json_object *value,
                         json_object **choice)
{
  static constexpr struct {
    const char *chat;
    const char *messages;
  } NAMED[] = {{"auto", "auto"}, {"none", "none"}, {"required", "any"}};
  for (const auto &named : NAMED)
    if (string_is(value, named.chat)) {
      *choice = object_of("type", json_object_new_string(named.messages));
      return written(*choice != nullptr);
    }
  if (!json_object_is_type(value, json_type_object))
    return refuse(c.error,
                  "tool_choice must be auto, none, required or a "
                  "function");
  if (!string_is(member(value, "type"), "function")) {
    // Already in the messages form.
    *choice = json_object_get(value);
    return outcome::ok;
  }
  json_object *name = string_member(member(value, "function"), "name");
  if (name == nullptr)
    return refuse(c.error,
                  "tool_choice: a function choice needs a string "
                  "function.name");
  json_ptr made(object_of("type", json_object_new_string("tool")));
  if (made == nullptr || !add_member(made.get(), "name", json_object_get(name)))
    return outcome::out_of_memory;
  *choice = made.release();
  return outcome::ok;
}

static outcome tool_choice(const member_context &c, json_object *value)
{
  if (value == nullptr) return left_out();
  json_object *choice = nullptr;
  const outcome status = choice_of(c, value, &choice);
  if (status != outcome::ok) return status;
  // A choice of no tool takes no such flag.
  if (asks_single_call(c.request) &&
      !string_is(member(choice, "type"), "none")) {
    json_object *flagged = object_with(choice, "disable_parallel_tool_use",
                                       json_object_new_boolean(1));
    json_object_put(choice);
    if (flagged == nullptr) return outcome::out_of_memory;
    choice = flagged;
  }
  return write(c, "tool_choice", choice);
}

// The flag lives in the messages form's tool_choice: a request with its own
// choice has it written there; one with tools and no choice gets the
// default choice, "auto", with the flag.
static outcome parallel_tool_calls(const member_context &c, json_object *value)
{
  if (value == nullptr) return left_out();
  if (!json_object_is_type(value, json_type_boolean))
    return refuse(c.error, "parallel_tool_calls must be true or false");
  if (json_object_get_boolean(value) ||
      member(c.request, "tool_choice") != nullptr ||
      member(c.request, "tools") == nullptr)
    return left_out();
  json_ptr choice(object_of("type", json_object_new_string("auto")));
  if (choice == nullptr ||
      !add_member(choice.get(), "disable_parallel_tool_use",
                  json_object_new_boolean(1)))
    return outcome::out_of_memory;
  return write(c, "tool_choice", choice.release());
}

// ---- user and metadata -----------------------------------------------------

static outcome user(const member_context &c, json_object *value)
{
  if (value == nullptr) return left_out();
  if (!json_object_is_type(value, json_type_string))
    return refuse(c.error, "user must be a string");
  if (member(c.request, "metadata") != nullptr) return left_out();
  return write(c, "metadata", object_of("user_id", json_object_get(value)));
}

// Passes value (possibly JSON null) as given under key.
static outcome pass(const member_context &c, const char *key,
                    json_object *value)
{
  return written(pass_member(c.out, key, value));
}

static outcome metadata(const member_context &c, json_object *value)
{
  json_object *user_value = string_member(c.request, "user");
  if (user_value == nullptr) return pass(c, "metadata", value);
  // A null metadata asks nothing; "user" writes the member.
  if (value == nullptr) return left_out();
  if (!json_object_is_type(value, json_type_object))
    return refuse(c.error, "metadata must be an object");
  if (member(value, "user_id") != nullptr)
    return refuse(c.error, "user and metadata.user_id are both given");
  return write(c, "metadata",
               object_with(value, "user_id", json_object_get(user_value)));
}

// ---- response_format and output_config ------------------------------------

// The output_config format a response_format asks for, in *format (new),
// or null when it asks for none (plain text).
static outcome format_of(const member_context &c, json_object *response_format,
                         json_object **format)
{
  *format = nullptr;
  if (response_format == nullptr) return outcome::ok;
  json_object *type = member(response_format, "type");
  if (string_is(type, "text")) return outcome::ok;
  if (string_is(type, "json_object"))
    return refuse(c.error,
                  "response_format json_object has no equivalent for %s; use "
                  "response_format json_schema with a schema",
                  c.row->name);
  if (!string_is(type, "json_schema"))
    return refuse(c.error,
                  "response_format must be of type text or json_schema");
  json_object *schema =
      member(member(response_format, "json_schema"), "schema");
  if (!json_object_is_type(schema, json_type_object))
    return refuse(c.error,
                  "response_format: json_schema.schema must be an object");
  json_ptr made(object_of("type", json_object_new_string("json_schema")));
  if (made == nullptr ||
      !add_member(made.get(), "schema", json_object_get(schema)))
    return outcome::out_of_memory;
  *format = made.release();
  return outcome::ok;
}

static outcome response_format(const member_context &c, json_object *value)
{
  json_object *format = nullptr;
  const outcome status = format_of(c, value, &format);
  if (status != outcome::ok || format == nullptr) return status;
  // The request's own output_config takes the format in its rule.
  if (member(c.request, "output_config") != nullptr) {
    json_object_put(format);
    return left_out();
  }
  return write(c, "output_config", object_of("format", format));
}

static outcome output_config(const member_context &c, json_object *value)
{
  json_object *format = nullptr;
  const outcome status =
      format_of(c, member(c.request, "response_format"), &format);
  if (status != outcome::ok) return status;
  if (format == nullptr) return pass(c, "output_config", value);
  // A null output_config asks nothing; "response_format" writes the member.
  if (value == nullptr) {
    json_object_put(format);
    return left_out();
  }
  if (!json_object_is_type(value, json_type_object) ||
      member(value, "format") != nullptr) {
    json_object_put(format);
    return refuse(c.error,
                  "response_format and output_config.format are both given");
  }
  return write(c, "output_config", object_with(value, "format", format));
}

// ---- system ----------------------------------------------------------------

// The client's own system prompt comes first; the system messages' text
// follows it: after a blank line in a string, as one more text block in an
// array of blocks.
static outcome system(const member_context &c, json_object *value)
{
  if (c.system->empty()) return pass(c, "system", value);
  // Null: the system messages' text was written after "messages".
  if (value == nullptr) return left_out();
  if (json_object_is_type(value, json_type_string)) {
    byte_buffer joined;
    const auto len = static_cast<size_t>(json_object_get_string_len(value));
    if (!joined.append(json_object_get_string(value), len) ||
        (len > 0 && !joined.append("\n\n", 2)) ||
        !joined.append(c.system->data(), c.system->size()))
      return outcome::out_of_memory;
    return write(c, "system",
                 json_object_new_string_len(joined.data(),
                                            static_cast<int>(joined.size())));
  }
  if (!json_object_is_type(value, json_type_array))
    return refuse(c.error,
                  "system must be a string or an array of text "
                  "blocks");
  json_ptr blocks(json_object_new_array());
  if (blocks == nullptr) return outcome::out_of_memory;
  for (size_t i = 0; i < json_object_array_length(value); i++) {
    json_object *block = json_object_array_get_idx(value, i);
    if (block == nullptr ||
        !append_element(blocks.get(), json_object_get(block)))
      return refuse(c.error, "system[%zu] must be a block", i);
  }
  json_ptr text_block(object_of("type", json_object_new_string("text")));
  if (text_block == nullptr ||
      !add_member(text_block.get(), "text",
                  json_object_new_string_len(
                      c.system->data(), static_cast<int>(c.system->size()))) ||
      !append_element(blocks.get(), text_block.release()))
    return outcome::out_of_memory;
  return write(c, "system", blocks.release());
}

// ---- members with no equivalent --------------------------------------------

static bool is_number(json_object *value, double number)
{
  return (json_object_is_type(value, json_type_int) ||
          json_object_is_type(value, json_type_double)) &&
         json_object_get_double(value) == number;
}

// Each refused member's value that asks for nothing (the chat form's
// default, as clients often write it out); such a member is left out.
static bool asks_nothing(const char *key, json_object *value)
{
  if (value == nullptr) return true;
  if (strcmp(key, "n") == 0) return is_number(value, 1);
  if (strcmp(key, "logprobs") == 0)
    return json_object_is_type(value, json_type_boolean) &&
           !json_object_get_boolean(value);
  if (strcmp(key, "logit_bias") == 0)
    return json_object_is_type(value, json_type_object) &&
           json_object_object_length(value) == 0;
  if (strcmp(key, "seed") == 0) return false;
  return is_number(value, 0);  // the penalties, top_logprobs
}

static constexpr const char *NO_EQUIVALENT[] = {
    "n",
    "logprobs",
    "top_logprobs",
    "presence_penalty",
    "frequency_penalty",
    "seed",
    "logit_bias",
};

// ---- the table -------------------------------------------------------------

using member_rule_fn = outcome (*)(const member_context &, json_object *);

struct member_rule {
  const char *key;
  member_rule_fn apply;
};

// The messages API always counts a stream's tokens, so the chat form's
// "stream_options" (asking for that count) has nothing left to ask.
static outcome stream_options(const member_context &, json_object *)
{
  return left_out();
}

static constexpr member_rule RULES[] = {
    {"system", system},
    {"max_completion_tokens", max_completion_tokens},
    {"stop", stop},
    {"tools", tools},
    {"tool_choice", tool_choice},
    {"parallel_tool_calls", parallel_tool_calls},
    {"user", user},
    {"metadata", metadata},
    {"response_format", response_format},
    {"output_config", output_config},
    {"stream_options", stream_options},
};

outcome apply_member_rule(const member_context &context, const char *key,
                          json_object *value, bool *has_rule)
{
  *has_rule = true;
  for (const member_rule &rule : RULES)
    if (strcmp(key, rule.key) == 0) return rule.apply(context, value);
  for (const char *refused : NO_EQUIVALENT)
    if (strcmp(key, refused) == 0)
      return asks_nothing(key, value)
                 ? left_out()
                 : refuse(context.error, "%s has no equivalent for %s", key,
                          context.row->name);
  *has_rule = false;
  return outcome::ok;
}
