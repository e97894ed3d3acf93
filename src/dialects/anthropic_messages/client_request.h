// A request a client writes in the messages form, read as the chat form
// for a row of another dialect: one rule per top-level member, saying what
// it becomes, that it is dropped (it has no equivalent, and leaving it out
// changes no answer's meaning: thinking budgets, cache_control markers,
// service tiers), or why it is refused. A member no rule names is refused,
// as the messages API refuses it, so nothing reaches a provider that the
// daemon did not translate. Pure.
#pragma once

#include <json-c/json.h>

#include "common/outcome.h"
#include "common/owned.h"
#include "common/request_error.h"

// request (a parsed body, borrowed) as the chat form in *chat: "model" as
// given, "messages" (the system prompt first), then the other members'
// equivalents in the body's order; values are shared with request.
// declined: the body is not a messages request the chat form can hold, and
// *error says why; or out_of_memory.
outcome messages_read_request(json_object *request, json_ptr *chat,
                              request_error *error);
