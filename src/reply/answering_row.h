// A reply that another row gave in place of the one the request named says
// so: "provider" and "model" members naming the row that answered. Pure:
// the reply's payload in, the payload with the members out.
#pragma once

#include "common/outcome.h"
#include "common/owned.h"

// Adds (or replaces) "provider" and "model" in payload when it is a JSON
// object, in plain form; a payload that is no object stays as it is
// (declined). ok, declined, or out_of_memory (payload unchanged).
[[nodiscard]] outcome name_answering_row(sized_text *payload,
                                         const char *provider,
                                         const char *model);
