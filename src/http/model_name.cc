// "row/model" names.
#include "http/model_name.h"

#include "providers/providers.h"

bool choose_model_row(std::string_view name, const provider_entry *default_row,
                      model_choice *choice)
{
  const size_t slash = name.find('/');
  if (slash != std::string_view::npos) {
    const provider_entry *row = find_provider(name.substr(0, slash));
    if (row != nullptr) {
      choice->row = row;
      choice->model = name.substr(slash + 1);
      return true;
    }
  }
  if (default_row == nullptr) return false;
  choice->row = default_row;
  choice->model = name;
  return true;
}
