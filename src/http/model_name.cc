// "row/model" names.
#include "http/model_name.h"

#include <cstdlib>
#include <cstring>

#include "providers/providers.h"

// Only the first slash splits, so "velto/a/b" is row velto and model "a/b". On false *choice is
// left as it was; on true its model points into name, whose bytes must outlive it.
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

char *model_id_text(const char *row, std::string_view model)
{
  const size_t row_len = strlen(row);
  // Both texts, the slash and the NUL: "velto" and "m1" take 5 + 1 + 2 + 1 = 9 bytes. The caller
  // owns the block.
  auto *id = static_cast<char *>(malloc(row_len + 1 + model.size() + 1));
  if (id == nullptr) return nullptr;
  memcpy(id, row, row_len);
  id[row_len] = '/';
  memcpy(id + row_len + 1, model.data(), model.size());
  id[row_len + 1 + model.size()] = '\0';
  return id;
}
