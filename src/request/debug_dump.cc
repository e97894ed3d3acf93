// Debug dumps of client requests and upstream bodies. The client's credential
// never reaches standard error: a top-level "token" is replaced by a fixed
// mask that tells nothing about it, not even its length.
#include "request/debug_dump.h"

#include <cstring>

#include "common/json_helpers.h"
#include "common/json_reader.h"
#include "common/secret_mask.h"

// A shallow copy of object with "token" replaced: every other value is
// shared by reference, so the copy costs no deep clone. Null when memory
// runs out.
static json_object *masked_copy(json_object *object)
{
  json_object *copy = json_object_new_object();
  if (copy == nullptr) return nullptr;
  json_object_object_foreach(object, key, value)
  {
    json_object *shown = strcmp(key, "token") == 0
                             ? json_object_new_string(SECRET_MASK)
                             : json_object_get(value);
    if (json_object_object_add(copy, key, shown) != 0) {
      json_object_put(shown);
      json_object_put(copy);
      return nullptr;
    }
  }
  return copy;
}

char *masked_json_text(json_object *value, int flags)
{
  if (!json_object_is_type(value, json_type_object) ||
      !json_object_object_get_ex(value, "token", nullptr))
    return json_text_to_heap(value, flags);

  json_object *copy = masked_copy(value);
  // Without memory for the copy the dump shows nothing rather than the token.
  if (copy == nullptr) return nullptr;
  char *text = json_text_to_heap(copy, flags);
  json_object_put(copy);
  return text;
}

char *masked_body_text(const char *body)
{
  if (body == nullptr) return strdup("");
  const json_ptr parsed = read_json_value(body, strlen(body));
  // Every body the daemon sends is JSON it wrote itself, so one that does not
  // parse means the reader ran out of memory: it may carry the token, so it
  // is not shown.
  if (parsed == nullptr) return strdup("");
  if (!json_object_is_type(parsed.get(), json_type_object)) return strdup(body);
  return masked_json_text(parsed.get(), JSON_C_TO_STRING_PLAIN);
}
