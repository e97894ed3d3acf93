// Building the answer form: what every dialect's reader puts into it the
// same way.
#include "dialects/chat_answer.h"

#include "common/heap_text.h"
#include "common/json_helpers.h"

// The length comes from the JSON string rather than from strlen, so a NUL byte inside the value
// does not cut the text.
bool append_string_value(byte_buffer *text, json_object *value)
{
  return text->append(json_object_get_string(value),
                      static_cast<size_t>(json_object_get_string_len(value)));
}

bool take_answer_text(byte_buffer *text, chat_answer *answer)
{
  // A buffer with null data has nothing to hand over, so the answer gets a heap copy of ""
  // instead. After success text.text is therefore never null.
  if (text->data() == nullptr) {
    answer->text.text.reset(copy_to_heap("", 0));
    answer->text.len = 0;
    return answer->text.text != nullptr;
  }
  answer->text = text->release();
  return true;
}

// A tool call's arguments are a JSON text: a string stays as sent, any other
// value is written out. New reference, or null.
static json_object *arguments_text(json_object *value)
{
  // A string is shared with one more reference; writing it out as JSON would put a second pair of
  // quotes around it.
  if (json_object_is_type(value, json_type_string))
    return json_object_get(value);
  size_t len = 0;
  // The written text belongs to value, so it is copied into a new string below. For a null pointer
  // json-c gives "null", which keeps a JSON null argument apart from a missing one.
  const char *text = json_object_to_json_string_length(
      value, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE, &len);
  if (text == nullptr) return nullptr;
  return json_object_new_string_len(text, static_cast<int>(len));
}

json_object *new_tool_call(json_object *id, json_object *name,
                           bool has_arguments, json_object *arguments)
{
  json_ptr call(json_object_new_object());
  json_ptr function(json_object_new_object());
  if (call == nullptr || function == nullptr) return nullptr;
  if (name != nullptr &&
      !add_member(function.get(), "name", json_object_get(name)))
    return nullptr;
  if (has_arguments &&
      !add_member(function.get(), "arguments", arguments_text(arguments)))
    return nullptr;
  if (id != nullptr && !add_member(call.get(), "id", json_object_get(id)))
    return nullptr;
  // Both objects stay owned here until this point, so an early return frees them. The function
  // object is released only once "type" is in.
  if (!add_member(call.get(), "type", json_object_new_string("function")) ||
      !add_member(call.get(), "function", function.release()))
    return nullptr;
  return call.release();
}

bool append_tool_call(json_object *calls, json_object *call)
{
  if (call == nullptr) return false;
  // json-c takes the reference only when the add succeeds, so on failure the call is still owned
  // here and must be put.
  if (json_object_array_add(calls, call) == 0) return true;
  json_object_put(call);
  return false;
}

void keep_count_text(chat_answer *answer, size_t index, const json_span &span)
{
  const char start = json_span_first_byte(span);
  // The first byte is enough to tell a number: 12 and -3 pass, while null or "12" in quotes leaves
  // the slot as it was. The text is noted by pointer and not copied, so it must outlive its use in
  // answer; index must be 0 to 2.
  if (start == '-' || (start >= '0' && start <= '9')) {
    answer->count_texts.text[index] = span.at;
    answer->count_texts.len[index] = span.len;
  }
}
