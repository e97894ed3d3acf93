// The json-c helpers every reader and writer shares: members and typed
// getters, string comparison, adding members and elements. Running out of
// memory shows in their results; none of them aborts.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstring>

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

// The member key of object, borrowed; null when object is not an object,
// has no such member, or the member is JSON null.
inline json_object *member(json_object *object, const char *key)
{
  json_object *value = nullptr;
  return json_object_object_get_ex(object, key, &value) ? value : nullptr;
}

// The member key of object when it has the given type, else null. Borrowed.
inline json_object *typed_member(json_object *object, const char *key,
                                 json_type type)
{
  json_object *value = member(object, key);
  return json_object_is_type(value, type) ? value : nullptr;
}

// The member key of object when object is an object and the member a string,
// else null. Borrowed from object.
inline json_object *string_member(json_object *object, const char *key)
{
  return typed_member(object, key, json_type_string);
}

inline bool is_string(json_object *value)
{
  return json_object_is_type(value, json_type_string);
}

// True when value is a JSON string of exactly text's bytes: a string that
// holds a NUL ("text\u0000x") is never equal to the text before it.
inline bool string_is(json_object *value, const char *text)
{
  const size_t len = strlen(text);
  return is_string(value) &&
         static_cast<size_t>(json_object_get_string_len(value)) == len &&
         memcmp(json_object_get_string(value), text, len) == 0;
}
