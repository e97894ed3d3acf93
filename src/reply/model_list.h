// The built-in model list of a row that has no list endpoint, in the
// uniform {"models":[...]} form (a provider's answer is read in
// provider_model_list.h). Pure.
#pragma once

#include <cstddef>

#include "common/owned.h"
#include "providers/provider_entry.h"

// {"models":[row's default model]} for a row answered from the built-in
// list; null when the row has no built-in list or memory runs out.
json_ptr builtin_model_list(const provider_entry *row);
