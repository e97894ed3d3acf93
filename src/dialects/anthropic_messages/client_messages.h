// A messages-form client's messages in the chat form, the reverse of
// messages.h: a user message's tool_result blocks become tool messages, an
// assistant's tool_use blocks its tool_calls, image and document blocks
// content parts, and a system message or the top-level "system" a system
// message of joined text. Thinking blocks, cache_control markers and
// citations have no equivalent and are dropped; a block the chat form
// cannot hold is refused. Pure.
#pragma once

#include <json-c/json.h>

#include "common/outcome.h"
#include "common/request_error.h"

// Appends to out (an array) the chat-form messages of messages (the
// request's "messages", borrowed), in order. declined: *error names the
// message or block that cannot be put into the chat form.
outcome read_client_messages(json_object *messages, json_object *out,
                             request_error *error);
