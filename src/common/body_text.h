// The text of a body sent to a provider: a json-c value written in json-c's
// plain form (JSON_C_TO_STRING_PLAIN), byte for byte, straight into the
// buffer that becomes the body. json-c's own writer formats every member
// and element through printf into a buffer of the value's, which is then
// copied out; here objects, arrays and strings are written directly, and
// only numbers and booleans go through json-c (so a number keeps the text
// the reader gave it).
#pragma once

#include <json-c/json.h>

#include "common/outcome.h"
#include "common/owned.h"

// Writes value (null is "null") into *body. ok, or out_of_memory.
[[nodiscard]] outcome write_body_text(json_object *value, sized_text *body);
