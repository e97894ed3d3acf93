// A chat message's content parts in the messages form: a text part stays as
// it is, an image_url part becomes an image block, and a part the messages
// API cannot take is refused. Pure: JSON values in, JSON values out.
#pragma once

#include <json-c/json.h>

#include "common/byte_buffer.h"
#include "common/request_error.h"

// Appends to blocks (an array) the block of each part of parts (an array),
// in order. where names parts in an error ("messages[1].content"). Values
// the blocks share with the request are shared by reference.
outcome append_part_blocks(json_object *parts, const char *where,
                           json_object *blocks, request_error *error);

// Appends to text the text of a system message's content: the string, or
// each text part of the array, each after a blank line when text is not
// empty. Any other content is refused.
outcome append_system_text(json_object *content, const char *where,
                           byte_buffer *text, request_error *error);

// Appends string's bytes (a JSON string) to text, after a blank line when
// text holds some already; false when memory runs out.
[[nodiscard]] bool append_paragraph(byte_buffer *text, json_object *string);

// A new object {"type": type} with room for more members, or null.
json_object *typed_object(const char *type);
