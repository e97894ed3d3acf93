// Debug dumps of requests and bodies with the client's credential hidden.
#pragma once

#include <json-c/json.h>

// Text of value in the given json-c form with a top-level "token" masked;
// value itself is not changed. Malloc'd (the caller frees it), or null when
// memory runs out.
[[nodiscard]] char *masked_json_text(json_object *value, int flags);

// body (JSON text) with a top-level "token" masked, in plain form; a JSON
// body that is not an object is copied as it is; a body that does not parse,
// or a null body, gives "".
// Malloc'd (the caller frees it), or null when memory runs out.
[[nodiscard]] char *masked_body_text(const char *body);
