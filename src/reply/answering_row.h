// A reply that another row gave in place of the one the request named says
// so: "provider" and "model" members naming the row that answered, written
// with the reply's other members. Pure.
#pragma once

#include <json-c/json.h>

#include "common/byte_buffer.h"
#include "common/outcome.h"
#include "common/owned.h"

// The row that answered in place of the one asked, and the model it was
// asked for (both borrowed).
struct answering_row {
  const char *provider;
  const char *model;
};

// ,"provider":…,"model":… written into the text of a reply's object being
// built, in plain form; nothing for a null row. False when memory runs out.
[[nodiscard]] bool append_answering_row(byte_buffer *out,
                                        const answering_row *row);

// The same members added to an object; nothing for a null row. False when
// memory runs out.
[[nodiscard]] bool add_answering_row(json_object *object,
                                     const answering_row *row);

// For a reply whose text the provider wrote (a relayed answer): adds (or
// replaces) "provider" and "model" in payload when it is a JSON object,
// read back and written again in plain form; a payload that is no object
// stays as it is (declined). ok, declined, or out_of_memory (payload
// unchanged).
[[nodiscard]] outcome name_answering_row(sized_text *payload,
                                         const char *provider,
                                         const char *model);
