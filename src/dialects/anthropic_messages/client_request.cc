// The top-level members of a messages-form request and the chat form's
// equivalents, one rule each; the messages themselves are client_messages'.
// Values are shared with the request by reference, so numbers keep their
// digits.
#include "dialects/anthropic_messages/client_request.h"

#include <cstring>

#include "common/json_helpers.h"
#include "dialects/anthropic_messages/client_messages.h"
#include "dialects/anthropic_messages/content_parts.h"
#include "dialects/chat_form.h"

namespace {

// What a rule reads and writes. Borrowed.
struct rule_context {
  json_object *request;  // the whole request, for members that combine
  json_object *out;      // the chat being written
  request_error *error;
};

using rule_fn = outcome (*)(const rule_context &, const char *key,
                            json_object *value);

struct member_rule {
  const char *key;
  rule_fn apply;
};

}  // namespace

static outcome written(bool added)
{
  return added ? outcome::ok : outcome::out_of_memory;
}

// ---- the plain rules -------------------------------------------------------

// The member means the same in both forms.
static outcome pass(const rule_context &c, const char *key, json_object *value)
{
  return written(pass_member(c.out, key, value));
}

// The member has no equivalent, and an answer means the same without it.
static outcome drop(const rule_context &, const char *, json_object *)
{
  return outcome::ok;
}

// The member asks for what no row of the chat form does.
static outcome no_equivalent(const rule_context &c, const char *key,
                             json_object *value)
{
  if (value == nullptr) return outcome::ok;
  return refuse(c.error, "%s has no equivalent for this row", key);
}

// Written where messages come: the system prompt and "messages" itself.
static outcome written_apart(const rule_context &, const char *, json_object *)
{
  return outcome::ok;
}

// ---- members in another shape ---------------------------------------------

static outcome stop_sequences(const rule_context &c, const char *,
                              json_object *value)
{
  if (value == nullptr) return outcome::ok;
  if (!json_object_is_type(value, json_type_array))
    return refuse(c.error, "stop_sequences must be an array of strings");
  return written(pass_member(c.out, "stop", value));
}

// metadata.user_id is the chat form's "user"; the form names nothing else.
static outcome metadata(const rule_context &c, const char *, json_object *value)
{
  if (value == nullptr) return outcome::ok;
  if (!json_object_is_type(value, json_type_object))
    return refuse(c.error, "metadata must be an object");
  json_object *user = member(value, "user_id");
  if (user == nullptr) return outcome::ok;
  if (!is_string(user))
    return refuse(c.error, "metadata.user_id must be a string");
  return written(add_member(c.out, "user", json_object_get(user)));
}

// True when the request's tools hold at least one tool: the chat form takes
// no empty list, nor a tool choice without tools.
static bool has_tools(json_object *request)
{
  json_object *tools = typed_member(request, "tools", json_type_array);
  return tools != nullptr && json_object_array_length(tools) > 0;
}

// {"type":"function","function":{"name","description","parameters",
// "strict"}} for a tool the client runs itself; its cache_control and
// loading hints have no equivalent. A tool the provider runs (a server
// tool, which has a type of its own) has none either.
static outcome function_tool(const rule_context &c, json_object *tool,
                             size_t index, json_object **made)
{
  json_object *type = member(tool, "type");
  if (type != nullptr && !string_is(type, "custom"))
    return refuse(c.error,
                  "tools[%zu]: a tool the provider runs has no equivalent "
                  "for this row",
                  index);
  json_object *name = string_member(tool, "name");
  if (name == nullptr)
    return refuse(c.error, "tools[%zu]: a tool needs a string name", index);
  json_ptr function(json_object_new_object());
  if (function == nullptr ||
      !add_member(function.get(), "name", json_object_get(name)))
    return outcome::out_of_memory;
  static constexpr struct {
    const char *messages;
    const char *chat;
  } KEPT[] = {{"description", "description"},
              {"input_schema", "parameters"},
              {"strict", "strict"}};
  for (const auto &kept : KEPT) {
    json_object *value = member(tool, kept.messages);
    if (value != nullptr &&
        !add_member(function.get(), kept.chat, json_object_get(value)))
      return outcome::out_of_memory;
  }
  json_ptr result(json_object_new_object());
  if (result == nullptr ||
      !add_member(result.get(), "type", json_object_new_string("function")) ||
      !add_member(result.get(), "function", function.release()))
    return outcome::out_of_memory;
  *made = result.release();
  return outcome::ok;
}

static outcome tools(const rule_context &c, const char *, json_object *value)
{
  if (value == nullptr) return outcome::ok;
  if (!json_object_is_type(value, json_type_array))
    return refuse(c.error, "tools must be an array");
  if (!has_tools(c.request)) return outcome::ok;
  json_ptr list(json_object_new_array());
  if (list == nullptr) return outcome::out_of_memory;
  for (size_t i = 0; i < json_object_array_length(value); i++) {
    json_object *made = nullptr;
    const outcome status =
        function_tool(c, json_object_array_get_idx(value, i), i, &made);
    if (status != outcome::ok) return status;
    if (!append_element(list.get(), made)) return outcome::out_of_memory;
  }
  return written(add_member(c.out, "tools", list.release()));
}

// The chat form's choice for {"type":"auto"|"any"|"none"} or
// {"type":"tool","name":…}, in *choice (new).
static outcome choice_of(const rule_context &c, json_object *value,
                         json_object **choice)
{
  static constexpr struct {
    const char *messages;
    const char *chat;
  } NAMED[] = {{"auto", "auto"}, {"any", "required"}, {"none", "none"}};
  json_object *type = member(value, "type");
  for (const auto &named : NAMED)
    if (string_is(type, named.messages)) {
      *choice = json_object_new_string(named.chat);
      return written(*choice != nullptr);
    }
  json_object *name = string_member(value, "name");
  if (!string_is(type, "tool") || name == nullptr)
    return refuse(c.error,
                  "tool_choice must be of type auto, any, none, or tool with "
                  "a string name");
  json_ptr function(json_object_new_object());
  if (function == nullptr ||
      !add_member(function.get(), "name", json_object_get(name)))
    return outcome::out_of_memory;
  json_ptr made(json_object_new_object());
  if (made == nullptr ||
      !add_member(made.get(), "type", json_object_new_string("function")) ||
      !add_member(made.get(), "function", function.release()))
    return outcome::out_of_memory;
  *choice = made.release();
  return outcome::ok;
}

// tool_choice, and its disable_parallel_tool_use as the chat form's
// "parallel_tool_calls": false.
static outcome tool_choice(const rule_context &c, const char *,
                           json_object *value)
{
  if (value == nullptr) return outcome::ok;
  if (!json_object_is_type(value, json_type_object))
    return refuse(c.error, "tool_choice must be an object");
  json_object *choice = nullptr;
  const outcome status = choice_of(c, value, &choice);
  if (status != outcome::ok) return status;
  if (!has_tools(c.request)) {
    json_object_put(choice);
    return outcome::ok;
  }
  if (!add_member(c.out, "tool_choice", choice)) return outcome::out_of_memory;
  json_object *single = member(value, "disable_parallel_tool_use");
  if (!json_object_is_type(single, json_type_boolean) ||
      !json_object_get_boolean(single) || string_is(choice, "none"))
    return outcome::ok;
  return written(
      add_member(c.out, "parallel_tool_calls", json_object_new_boolean(0)));
}

// output_config.format (a JSON schema the answer follows) is the chat
// form's response_format; its effort has no equivalent.
static outcome output_config(const rule_context &c, const char *,
                             json_object *value)
{
  if (value == nullptr) return outcome::ok;
  if (!json_object_is_type(value, json_type_object))
    return refuse(c.error, "output_config must be an object");
  json_object *format = member(value, "format");
  if (format == nullptr) return outcome::ok;
  json_object *schema = member(format, "schema");
  if (!string_is(member(format, "type"), "json_schema") ||
      !json_object_is_type(schema, json_type_object))
    return refuse(c.error,
                  "output_config.format must be of type json_schema with an "
                  "object schema");
  json_ptr named(json_object_new_object());
  if (named == nullptr ||
      !add_member(named.get(), "name", json_object_new_string("output")) ||
      !add_member(named.get(), "schema", json_object_get(schema)))
    return outcome::out_of_memory;
  json_ptr response_format(json_object_new_object());
  if (response_format == nullptr ||
      !add_member(response_format.get(), "type",
                  json_object_new_string("json_schema")) ||
      !add_member(response_format.get(), "json_schema", named.release()))
    return outcome::out_of_memory;
  return written(
      add_member(c.out, "response_format", response_format.release()));
}

// ---- the table -------------------------------------------------------------

static constexpr member_rule RULES[] = {
    {"model", written_apart},
    {"messages", written_apart},
    {"system", written_apart},
    {"max_tokens", pass},
    {"temperature", pass},
    {"top_p", pass},
    {"stream", pass},
    {"stop_sequences", stop_sequences},
    {"metadata", metadata},
    {"tools", tools},
    {"tool_choice", tool_choice},
    {"output_config", output_config},
    {"thinking", drop},
    {"top_k", drop},
    {"cache_control", drop},
    {"service_tier", drop},
    {"speed", drop},
    {"inference_geo", drop},
    {"diagnostics", drop},
    {"context_management", drop},
    {"user_profile_id", drop},
    {"workspace_id", drop},
    {"container", no_equivalent},
    {"mcp_servers", no_equivalent},
};

// True when key is short and of letters, digits and underscores, so that a
// refusal may name it.
static bool is_plain_name(const char *key)
{
  const size_t len = strlen(key);
  if (len == 0 || len > 40) return false;
  for (size_t i = 0; i < len; i++) {
    const char ch = key[i];
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
          (ch >= '0' && ch <= '9') || ch == '_'))
      return false;
  }
  return true;
}

static outcome apply_rule(const rule_context &c, const char *key,
                          json_object *value)
{
  for (const member_rule &rule : RULES)
    if (strcmp(key, rule.key) == 0) return rule.apply(c, key, value);
  if (is_plain_name(key))
    return refuse(c.error, "%s is not a member this door translates", key);
  return refuse(c.error,
                "the request holds a member this door does not "
                "translate");
}

// The system prompt (when there is one) as the first message, then the
// conversation.
static outcome write_messages(json_object *request, json_object *out,
                              request_error *error)
{
  json_object *list = json_object_new_array();
  if (!add_member(out, "messages", list)) return outcome::out_of_memory;
  json_object *system = member(request, "system");
  if (system != nullptr) {
    byte_buffer text;
    const outcome status = append_system_text(system, "system", &text, error);
    if (status != outcome::ok) return status;
    json_ptr message(json_object_new_object());
    if (message == nullptr ||
        !add_member(message.get(), "role", json_object_new_string("system")) ||
        !add_member(message.get(), "content",
                    json_object_new_string_len(
                        text.text(), static_cast<int>(text.size()))) ||
        !append_element(list, message.release()))
      return outcome::out_of_memory;
  }
  return read_client_messages(member(request, "messages"), list, error);
}

outcome messages_read_request(json_object *request, json_ptr *chat,
                              request_error *error)
{
  if (!json_object_is_type(request, json_type_object))
    return refuse(error, "the body must be a JSON object");
  json_object *model = string_member(request, "model");
  if (model == nullptr) return refuse(error, "model must be a string");
  json_ptr out(json_object_new_object());
  if (out == nullptr || !add_member(out.get(), "model", json_object_get(model)))
    return outcome::out_of_memory;
  outcome status = write_messages(request, out.get(), error);
  if (status != outcome::ok) return status;
  const rule_context context = {request, out.get(), error};
  json_object_object_foreach(request, key, value)
  {
    status = apply_rule(context, key, value);
    if (status != outcome::ok) return status;
  }
  *chat = std::move(out);
  return outcome::ok;
}
