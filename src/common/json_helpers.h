// Small json-c helpers shared by the request and reply code. Running out of
// memory shows in their results; none of them aborts.
#pragma once

#include <json-c/json.h>

#include <cstddef>

#include "common/heap_text.h"

// value's text in the given json-c form, copied to the heap (its length in
// *len when len is not null), or null when memory runs out.
inline char *json_text_to_heap(json_object *value, int flags,
                               size_t *len = nullptr)
{
  size_t text_len = 0;
  const char *text = json_object_to_json_string_length(value, flags, &text_len);
  if (text == nullptr) return nullptr;
  if (len != nullptr) *len = text_len;
  return copy_to_heap(text, text_len);
}

// Adds value to object under key and takes it over: when that fails, or value
// is null (it could not be made), value is released and false returned.
[[nodiscard]] inline bool add_member(json_object *object, const char *key,
                                     json_object *value)
{
  if (value == nullptr) return false;
  if (json_object_object_add(object, key, value) == 0) return true;
  json_object_put(value);
  return false;
}

// Appends value to array and takes it over: when that fails, or value is
// null (it could not be made), value is released and false returned.
[[nodiscard]] inline bool append_element(json_object *array, json_object *value)
{
  if (value == nullptr) return false;
  if (json_object_array_add(array, value) == 0) return true;
  json_object_put(value);
  return false;
}

// The member key of object when object is an object and the member a string,
// else null. Borrowed from object.
inline json_object *string_member(json_object *object, const char *key)
{
  json_object *value = nullptr;
  if (!json_object_object_get_ex(object, key, &value) ||
      !json_object_is_type(value, json_type_string))
    return nullptr;
  return value;
}
