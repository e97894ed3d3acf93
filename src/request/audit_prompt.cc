// The audit record's prompt. Content written in parts (the chat form's
// images among them) gives its text parts and one placeholder per image:
// the record shows what was asked without the base64 data of an image.
#include "request/audit_prompt.h"

#include <cstring>

#include "common/byte_buffer.h"
#include "common/heap_text.h"
#include "common/json_helpers.h"

static constexpr char IMAGE_PLACEHOLDER[] = "[image]";

static bool is_image(json_object *part)
{
  return string_is(member(part, "type"), "image_url") ||
         string_is(member(part, "type"), "image");
}

// The text of one part, or null for a part that shows nothing.
static const char *part_text(json_object *part, size_t *len)
{
  if (is_image(part)) {
    *len = sizeof IMAGE_PLACEHOLDER - 1;
    return IMAGE_PLACEHOLDER;
  }
  json_object *text = string_is(member(part, "type"), "text")
                          ? string_member(part, "text")
                          : nullptr;
  if (text == nullptr) return nullptr;
  *len = static_cast<size_t>(json_object_get_string_len(text));
  return json_object_get_string(text);
}

// Appends the text of a message's content; *shown tells whether it had any.
// False when memory runs out.
static bool append_content(byte_buffer *prompt, json_object *content,
                           bool *shown)
{
  *shown = false;
  if (json_object_is_type(content, json_type_string)) {
    *shown = true;
    return prompt->append(
        json_object_get_string(content),
        static_cast<size_t>(json_object_get_string_len(content)));
  }
  if (!json_object_is_type(content, json_type_array)) return true;
  const size_t count = json_object_array_length(content);
  for (size_t i = 0; i < count; i++) {
    size_t len = 0;
    const char *text = part_text(json_object_array_get_idx(content, i), &len);
    if (text == nullptr) continue;
    if (*shown && !prompt->append("\n", 1)) return false;
    if (!prompt->append(text, len)) return false;
    *shown = true;
  }
  return true;
}

char *join_prompt(json_object *messages)
{
  if (!json_object_is_type(messages, json_type_array)) return nullptr;
  byte_buffer prompt;
  const size_t count = json_object_array_length(messages);
  for (size_t i = 0; i < count; i++) {
    json_object *content = nullptr;
    json_object *message = json_object_array_get_idx(messages, i);
    if (json_object_is_type(message, json_type_object))
      json_object_object_get_ex(message, "content", &content);
    bool shown = false;
    if (!append_content(&prompt, content, &shown)) return nullptr;
    // The last element gets no separator; a last element without text
    // therefore leaves the text ending in "\n".
    if (shown && i + 1 < count && !prompt.append("\n", 1)) return nullptr;
  }
  if (prompt.empty()) return copy_to_heap("", 0);
  return prompt.release().text.release();
}
