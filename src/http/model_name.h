// The door's model names: "row/model" names a row of the provider table and
// that row's model; any other name is a model of the default row
// (VELTOD_HTTP_DEFAULT_PROVIDER). Pure.
#pragma once

#include <string_view>

#include "providers/provider_entry.h"

struct model_choice {
  const provider_entry *row = nullptr;
  std::string_view model;  // borrowed from the name; empty: the row's default
};

// The row and model name names. A first segment that is no row's name
// ("meta-llama/Llama-3.3-70B") makes the whole name a model of default_row.
// False when it names no row and there is no default_row.
bool choose_model_row(std::string_view name, const provider_entry *default_row,
                      model_choice *choice);

// "row/model" into a new text; null when memory runs out.
char *model_id_text(const char *row, std::string_view model);
