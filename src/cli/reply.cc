// Recognising the daemon's reply forms. An "error" member wins over
// everything else, since a reply that carries one is a failure whatever else
// it holds.
#include "cli/reply.h"

#include <cstring>

#include "cli/json_value.h"

// The prefixes of a provider's own error, passed on inside "content", and of
// a request the daemon refused to send.
static constexpr char PROVIDER_ERROR[] = "Provider Error: ";
static constexpr char REQUEST_ERROR[] = "Request Error: ";

static bool starts_with(const char *text, const char *prefix, size_t len)
{
  return strncmp(text, prefix, len) == 0;
}

// value's text: a string as it stands, anything else in its JSON text.
static void take_text(json_object *value, reply_reading *reading)
{
  if (json_object_is_type(value, json_type_string)) {
    reading->text = json_object_get_string(value);
    reading->text_len = static_cast<size_t>(json_object_get_string_len(value));
    return;
  }
  reading->text = json_object_to_json_string_length(
      value, JSON_C_TO_STRING_SPACED, &reading->text_len);
}

reply_reading read_reply(json_object *reply)
{
  reply_reading reading;
  if (!json_object_is_type(reply, json_type_object)) return reading;
  json_object *value = nullptr;
  if (json_object_object_get_ex(reply, "error", &value) && value != nullptr) {
    reading.kind = reply_kind::error;
    take_text(value, &reading);
  } else if (json_object_object_get_ex(reply, "content", &value)) {
    take_text(value, &reading);
    const bool is_error =
        json_object_is_type(value, json_type_string) &&
        (starts_with(reading.text, PROVIDER_ERROR, sizeof PROVIDER_ERROR - 1) ||
         starts_with(reading.text, REQUEST_ERROR, sizeof REQUEST_ERROR - 1));
    reading.kind = is_error ? reply_kind::error : reply_kind::text;
  } else if (json_object_object_get_ex(reply, "delta", &value) &&
             json_object_is_type(value, json_type_string)) {
    reading.kind = reply_kind::delta;
    take_text(value, &reading);
  } else if (json_object_object_get_ex(reply, "models", &value) &&
             json_object_is_type(value, json_type_array)) {
    reading.kind = reply_kind::models;
    reading.models = value;
  }
  if (reading.kind == reply_kind::text) {
    json_object *member = nullptr;
    if (json_object_object_get_ex(reply, "tool_calls", &member) &&
        json_object_is_type(member, json_type_array))
      reading.tool_calls = member;
    if (json_object_object_get_ex(reply, "function_call", &member) &&
        json_object_is_type(member, json_type_object))
      reading.function_call = member;
    if (json_object_object_get_ex(reply, "refusal", &member) &&
        json_object_is_type(member, json_type_string) &&
        json_object_get_string_len(member) > 0)
      reading.refusal = member;
  }
  if (reading.text == nullptr && reading.kind != reply_kind::models &&
      reading.kind != reply_kind::other)
    reading.kind = reply_kind::other;  // json-c ran out of memory
  return reading;
}

// The message inside a provider's error value: {"message": …} (OpenAI,
// Anthropic's inner object), {"error": …} around it, or a string; null when
// it has none.
static const char *message_in(json_object *value, int depth)
{
  if (json_object_is_type(value, json_type_string))
    return json_object_get_string(value);
  if (!json_object_is_type(value, json_type_object) || depth > 2)
    return nullptr;
  json_object *member = nullptr;
  if (json_object_object_get_ex(value, "message", &member) &&
      json_object_is_type(member, json_type_string))
    return json_object_get_string(member);
  if (json_object_object_get_ex(value, "error", &member))
    return message_in(member, depth + 1);
  return nullptr;
}

std::string error_message(json_object *reply, const reply_reading &reading)
{
  const std::string text(reading.text, reading.text_len);
  if (!text.starts_with(PROVIDER_ERROR)) return text;
  // The rest is the provider's error value as JSON text, or words of the
  // daemon's own (an HTTP status and reason) when the answer had none.
  const std::string rest = text.substr(sizeof PROVIDER_ERROR - 1);
  const json_ptr value = parse_whole_json(rest.c_str(), rest.size());
  const char *message = message_in(value.get(), 0);
  std::string shown = "provider error";
  json_object *member = nullptr;
  if (json_object_object_get_ex(reply, "status", &member) &&
      json_object_is_type(member, json_type_int))
    shown += " (HTTP " + std::to_string(json_object_get_int(member)) + ")";
  shown += ": ";
  shown += message != nullptr ? message : rest;
  if (json_object_object_get_ex(reply, "retry_after", &member) &&
      (json_object_is_type(member, json_type_int) ||
       json_object_is_type(member, json_type_double)))
    shown += " (retry after " +
             std::to_string(static_cast<long long>(
                 json_object_get_double(member) + 0.999)) +
             " s)";
  return shown;
}

// name(arguments) of one call object holding them.
static std::string call_line(json_object *call)
{
  json_object *name = nullptr;
  json_object *arguments = nullptr;
  json_object_object_get_ex(call, "name", &name);
  json_object_object_get_ex(call, "arguments", &arguments);
  const char *arguments_text =
      arguments == nullptr ? ""
      : json_object_is_type(arguments, json_type_string)
          ? json_object_get_string(arguments)
          : json_object_to_json_string_ext(arguments, JSON_C_TO_STRING_PLAIN);
  return std::string("tool call: ") +
         (json_object_is_type(name, json_type_string)
              ? json_object_get_string(name)
              : "?") +
         "(" + (arguments_text != nullptr ? arguments_text : "") + ")\n";
}

std::string tool_call_lines(const reply_reading &reading)
{
  std::string lines;
  const size_t count = reading.tool_calls != nullptr
                           ? json_object_array_length(reading.tool_calls)
                           : 0;
  for (size_t i = 0; i < count; i++) {
    json_object *function = nullptr;
    if (json_object_object_get_ex(
            json_object_array_get_idx(reading.tool_calls, i), "function",
            &function) &&
        json_object_is_type(function, json_type_object))
      lines += call_line(function);
  }
  if (reading.function_call != nullptr)
    lines += call_line(reading.function_call);
  return lines;
}
