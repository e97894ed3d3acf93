// The chat's messages in the messages form: system and developer messages
// leave the list for the top-level "system", content parts become blocks,
// an assistant's tool_calls become tool_use blocks and tool messages become
// tool_result blocks of one user message per run. Pure.
#pragma once

#include <json-c/json.h>

#include "common/byte_buffer.h"
#include "common/request_error.h"

// Appends to out (an array) the messages-form elements of messages, and to
// system the text of its system messages, in order and a blank line apart.
// messages that is not an array gives no element. Elements that are not
// objects or have no role are left out, as the API takes none; an element
// that needs no change is shared by reference.
outcome translate_messages(json_object *messages, json_object *out,
                           byte_buffer *system, request_error *error);
