// How a string read from outside text is written out again. json-c's own
// writer of a string looks at one byte at a time; a chat's bulk is its
// message text, so this writer steps over bytes that need no escape sixteen at
// a time. What it writes is json-c's text byte for byte, under every flag:
// the same escapes ("\/" unless JSON_C_TO_STRING_NOSLASHESCAPE, "\u00xx" in
// lower case for the other control characters), every other byte as it is.
#pragma once

#include <json-c/json.h>

// A json_object_to_json_string_fn for a string value: appends it, quoted and
// escaped, to out. 0, or -1 when memory runs out.
int write_json_string(json_object *string, printbuf *out, int level, int flags);

// Makes the string value write itself through write_json_string.
void use_json_string_writer(json_object *string);
