// The provider chain, in the order a person's intent is most explicit.
#include "cli/provider_choice.h"

#include "providers/providers.h"
#include "providers/row_table.h"

// A name the built-in rows do not know may be a row of the daemon's own
// providers file: the daemon is asked.
static provider_choice named(
    std::string name, std::string source,
    const std::function<const daemon_keys &()> &daemon_keys_of)
{
  provider_choice choice;
  choice.row = find_provider(name);
  if (choice.row == nullptr) {
    (void)daemon_keys_of();
    choice.row = find_provider(name);
  }
  choice.name = std::move(name);
  choice.source = std::move(source);
  return choice;
}

provider_choice choose_provider(
    const char *option, const config_alias *alias, const velto_config &config,
    env_lookup lookup,
    const std::function<const daemon_keys &()> &daemon_keys_of)
{
  if (option != nullptr) return named(option, "-p", daemon_keys_of);
  if (alias != nullptr && !alias->provider.empty())
    return named(alias->provider,
                 "alias '" + alias->name + "' in " + config.path,
                 daemon_keys_of);
  const char *variable = lookup("VELTO_PROVIDER");
  if (variable != nullptr && variable[0] != '\0')
    return named(variable, "VELTO_PROVIDER", daemon_keys_of);
  if (!config.provider.empty())
    return named(config.provider, config.path, daemon_keys_of);
  const daemon_keys &held = daemon_keys_of();
  for (size_t i = 0; i < row_count(); i++)
    if (daemon_has_key(held, row_at(i)->name))
      return named(row_at(i)->name, "a key veltod holds", daemon_keys_of);
  for (size_t i = 0; i < row_count(); i++) {
    const provider_entry *row = row_at(i);
    if (has_own_key_variable(*row, lookup))
      return named(row->name, std::string("a key in ") + row->key_variables[0],
                   daemon_keys_of);
  }
  return {};
}

std::string choose_model(const char *option, const config_alias *alias,
                         const velto_config &config, const provider_entry &row,
                         std::string *source)
{
  if (alias != nullptr) {
    *source = "alias '" + alias->name + "' in " + config.path;
    return alias->model;
  }
  if (option != nullptr) {
    *source = "-m";
    return option;
  }
  if (!config.model.empty() &&
      (config.provider.empty() || config.provider == row.name)) {
    *source = config.path;
    return config.model;
  }
  *source = "the provider's default";
  return "";
}
