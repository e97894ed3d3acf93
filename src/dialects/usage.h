// The counts of the answer form ({"token_in":…, "token_out":…[,
// "token_cached":…]}), made the same way by every dialect's reader: the
// provider's own values, shared, with no type test and no conversion.
#pragma once

#include <json-c/json.h>

#include "common/owned.h"

// {"token_in":…, "token_out":…} sharing holder's members input and output
// (holder may be null or no object), or null when either is missing or
// memory runs out.
json_object *usage_of(json_object *holder, const char *input,
                      const char *output);

// Adds cached (taken; null adds nothing) to usage as "token_cached";
// memory running out leaves the member out.
void add_cached_count(json_object *usage, json_object *cached);

// The same counts from values a scan read (taken): null when input or
// output is missing or memory runs out.
json_object *usage_of_counts(json_ptr input, json_ptr output, json_ptr cached);
