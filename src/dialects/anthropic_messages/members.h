// The chat form's top-level members in the messages form, one rule per
// member: what it becomes, or why it is refused. Members without a rule pass
// as given, so a provider's new members need no new daemon. Pure.
#pragma once

#include <json-c/json.h>

#include "common/byte_buffer.h"
#include "common/request_error.h"
#include "providers/provider_entry.h"

// What a rule reads and writes. Borrowed.
struct member_context {
  json_object *request;       // the whole request, for members that combine
  json_object *out;           // the body being written
  const provider_entry *row;  // named in refusals
  const byte_buffer *system;  // the system messages' text (may be empty)
  request_error *error;
};

// Writes into out what the member key (with value, possibly JSON null)
// becomes. *has_rule false: no rule knows key and nothing was written.
outcome apply_member_rule(const member_context &context, const char *key,
                          json_object *value, bool *has_rule);
