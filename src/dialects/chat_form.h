// Rewriting a chat request into a provider's body: the chat-completions form,
// or the messages form for a row of that dialect.
#pragma once

#include <json-c/json.h>

#include "common/owned.h"
#include "common/request_error.h"
#include "providers/provider_entry.h"

// The body for a chat to row, in *body (malloc'd, plain form). declined: the
// request cannot be put into the row's form, and *error says what and
// where. request is borrowed and not changed.
outcome translate_chat(json_object *request, const provider_entry *row,
                       sized_text *body, request_error *error);

// True when the request asks for a stream: "stream" is the JSON true. Any
// other value, or none, asks for one reply.
bool asks_for_stream(json_object *request);
