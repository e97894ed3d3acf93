// A chat-completions answer into the answer form: from its tree, or from
// its text when the scan finds it ordinary.
#include <json-c/json.h>

#include <cstring>
#include <iterator>

#include "common/heap_text.h"
#include "common/json_helpers.h"
#include "dialects/openai_chat/answer_scan.h"
#include "dialects/openai_chat/openai_chat.h"
#include "dialects/usage.h"

json_object *openai_chat_cached_count(json_object *answer)
{
  json_object *details =
      member(member(answer, "usage"), "prompt_tokens_details");
  return json_object_get(member(details, "cached_tokens"));
}

json_object *openai_chat_read_usage(json_object *answer)
{
  json_object *usage =
      usage_of(member(answer, "usage"), "prompt_tokens", "completion_tokens");
  if (usage != nullptr)
    add_cached_count(usage, openai_chat_cached_count(answer));
  return usage;
}

// A tool call in the answer form, keeping any further members the provider
// sent with it (an index, data to send back later).
static json_object *normalised_tool_call(json_object *given)
{
  json_object *function = typed_member(given, "function", json_type_object);
  json_object *arguments = nullptr;
  const bool has_arguments =
      json_object_object_get_ex(function, "arguments", &arguments);
  json_ptr call(new_tool_call(typed_member(given, "id", json_type_string),
                              typed_member(function, "name", json_type_string),
                              has_arguments, arguments));
  if (call == nullptr) return nullptr;
  json_object_object_foreach(given, key, value)
  {
    if (strcmp(key, "id") == 0 || strcmp(key, "type") == 0 ||
        strcmp(key, "function") == 0)
      continue;
    // value may be JSON null, which json-c represents as a null pointer.
    if (json_object_object_add(call.get(), key, json_object_get(value)) != 0) {
      json_object_put(value);
      return nullptr;
    }
  }
  return call.release();
}

static outcome read_tool_calls(json_object *message, chat_answer *out)
{
  json_object *given = typed_member(message, "tool_calls", json_type_array);
  const size_t count = given != nullptr ? json_object_array_length(given) : 0;
  if (count == 0) return outcome::ok;
  json_ptr calls(json_object_new_array());
  if (calls == nullptr) return outcome::out_of_memory;
  for (size_t i = 0; i < count; i++) {
    json_object *call = json_object_array_get_idx(given, i);
    // Only a call naming a function is one.
    if (typed_member(call, "function", json_type_object) == nullptr) continue;
    if (!append_tool_call(calls.get(), normalised_tool_call(call)))
      return outcome::out_of_memory;
  }
  if (json_object_array_length(calls.get()) > 0)
    out->tool_calls = std::move(calls);
  return outcome::ok;
}

// message.content: a string as it is; the "text" parts of an array, joined;
// nothing for null or no content; any other value in its spaced JSON text.
// False when memory runs out.
[[nodiscard]] static bool content_text(json_object *content, byte_buffer *text)
{
  if (json_object_is_type(content, json_type_string))
    return append_string_value(text, content);
  if (json_object_is_type(content, json_type_array)) {
    const size_t count = json_object_array_length(content);
    for (size_t i = 0; i < count; i++) {
      json_object *part = json_object_array_get_idx(content, i);
      json_object *part_text = typed_member(part, "text", json_type_string);
      if (string_is(member(part, "type"), "text") && part_text != nullptr &&
          !append_string_value(text, part_text))
        return false;
    }
    return true;
  }
  if (content == nullptr) return true;
  size_t len = 0;
  const char *spaced =
      json_object_to_json_string_length(content, JSON_C_TO_STRING_SPACED, &len);
  return spaced != nullptr && text->append(spaced, len);
}

outcome openai_chat_read_answer(json_object *answer, chat_answer *out)
{
  json_object *choices = typed_member(answer, "choices", json_type_array);
  if (choices == nullptr || json_object_array_length(choices) == 0)
    return outcome::declined;
  json_object *choice = json_object_array_get_idx(choices, 0);
  json_object *message = typed_member(choice, "message", json_type_object);
  if (message == nullptr) return outcome::declined;

  byte_buffer text;
  if (!content_text(member(message, "content"), &text) ||
      !take_answer_text(&text, out))
    return outcome::out_of_memory;
  out->refusal.reset(
      json_object_get(typed_member(message, "refusal", json_type_string)));
  out->function_call.reset(json_object_get(
      typed_member(message, "function_call", json_type_object)));
  out->finish_reason.reset(
      json_object_get(typed_member(choice, "finish_reason", json_type_string)));
  return read_tool_calls(message, out);
}

// ---- from the answer's text ------------------------------------------------

outcome openai_chat_scan_answer(const char *text, size_t len, chat_answer *out)
{
  chat_answer_spans spans;
  if (!scan_chat_answer(text, len, &spans)) return outcome::declined;
  json_ptr content, input, output, cached;
  const json_span *const strings[] = {&spans.content, &spans.refusal,
                                      &spans.finish_reason};
  json_ptr *const string_values[] = {&content, &out->refusal,
                                     &out->finish_reason};
  for (size_t i = 0; i < std::size(strings); i++) {
    // A member of another type is no string to show.
    if (json_span_first_byte(*strings[i]) != '"') continue;
    if (const outcome read = read_json_span(*strings[i], string_values[i]);
        read != outcome::ok)
      return read;
  }
  const json_span *const counts[] = {
      &spans.prompt_tokens, &spans.completion_tokens, &spans.cached_tokens};
  json_ptr *const count_values[] = {&input, &output, &cached};
  for (size_t i = 0; i < std::size(counts); i++)
    if (const outcome read = read_json_span(*counts[i], count_values[i]);
        read != outcome::ok)
      return read;
  out->usage.reset(
      usage_of_counts(std::move(input), std::move(output), std::move(cached)));
  // A number read from outside prints as the text it was read from.
  out->has_count_texts = true;
  for (size_t i = 0; i < std::size(counts); i++)
    keep_count_text(out, i, *counts[i]);
  const char *bytes =
      content != nullptr ? json_object_get_string(content.get()) : "";
  out->text.len =
      content != nullptr
          ? static_cast<size_t>(json_object_get_string_len(content.get()))
          : 0;
  out->text.text.reset(copy_to_heap(bytes, out->text.len));
  return out->text ? outcome::ok : outcome::out_of_memory;
}
