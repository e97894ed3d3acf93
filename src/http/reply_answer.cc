// A chat reply read back into the answer form.
#include "http/reply_answer.h"

#include "common/heap_text.h"
#include "common/json_helpers.h"
#include "common/json_reader.h"
#include "dialects/usage.h"
#include "providers/providers.h"

// A member of the reply shared into the answer (null when absent).
static json_ptr shared(json_object *reply, const char *key)
{
  // json_object_get takes one more reference, so the value stays alive on its own count whatever
  // happens to the reply's tree; for a null member it returns null.
  return json_ptr(json_object_get(member(reply, key)));
}

// Parses the whole text into a tree, then picks out members by type. Only a string "content" is
// required; the other members may be absent. The tree is handed to *out last, so a failed read
// leaves out->reply untouched.
outcome read_reply_answer(std::string_view reply, reply_answer *out)
{
  json_ptr value;
  const outcome read = read_json(reply.data(), reply.size(), &value);
  if (read != outcome::ok) return read;
  json_object *tree = value.get();
  json_object *content = string_member(tree, "content");
  if (content == nullptr) return outcome::declined;
  chat_answer &answer = out->answer;
  // The length comes from json-c, not from a search for the end, because a JSON string may hold an
  // escaped NUL.
  answer.text.len = static_cast<size_t>(json_object_get_string_len(content));
  answer.text.text.reset(
      copy_to_heap(json_object_get_string(content), answer.text.len));
  if (!answer.text) return outcome::out_of_memory;
  answer.tool_calls.reset(
      json_object_get(typed_member(tree, "tool_calls", json_type_array)));
  answer.function_call = shared(tree, "function_call");
  answer.refusal = shared(tree, "refusal");
  answer.finish_reason = shared(tree, "finish_reason");
  json_object *usage = typed_member(tree, "usage", json_type_object);
  if (usage != nullptr) {
    answer.usage.reset(usage_of(usage, "input_tokens", "output_tokens"));
    if (answer.usage != nullptr)
      add_cached_count(answer.usage.get(),
                       json_object_get(member(usage, "cached_tokens")));
  }
  json_object *row = string_member(tree, "provider");
  json_object *model = string_member(tree, "model");
  // Both names must be strings; one alone leaves the fallback fields as they were.
  if (row != nullptr && model != nullptr) {
    out->fallback_row =
        find_provider({json_object_get_string(row),
                       static_cast<size_t>(json_object_get_string_len(row))});
    out->fallback_model = {
        json_object_get_string(model),
        static_cast<size_t>(json_object_get_string_len(model))};
  }
  // fallback_model points into this tree. Moving the pointer leaves the tree where it is, so the
  // view stays valid as long as out->reply holds it.
  out->reply = std::move(value);
  return outcome::ok;
}
