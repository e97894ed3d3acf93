// Credential look-up over the provider table's key variables.
#include "cli/credentials.h"

#include <cstring>

#include "providers/providers.h"
#include "providers/row_table.h"

static const char *non_empty(const char *value)
{
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

const char *choose_credential(const char *token_option,
                              const provider_entry &row, env_lookup lookup)
{
  if (token_option != nullptr) return token_option;
  if (const char *generic = non_empty(lookup(GENERIC_KEY_VARIABLE)))
    return generic;
  for (const char *const *name = row.key_variables; *name != nullptr; name++)
    if (const char *value = non_empty(lookup(*name))) return value;
  return nullptr;
}

bool has_own_key_variable(const provider_entry &row, env_lookup lookup)
{
  for (const char *const *name = row.key_variables; *name != nullptr; name++)
    if (non_empty(lookup(*name)) != nullptr) return true;
  return false;
}

void print_key_variables(FILE *out, const provider_entry &row)
{
  fputs(GENERIC_KEY_VARIABLE, out);
  for (const char *const *name = row.key_variables; *name != nullptr; name++)
    if (strcmp(*name, GENERIC_KEY_VARIABLE) != 0) fprintf(out, ", %s", *name);
}

void print_provider_names(FILE *out)
{
  const char *separator = "";
  for (size_t i = 0; i < row_count(); i++) {
    fprintf(out, "%s%s", separator, row_at(i)->name);
    separator = ", ";
  }
}
