// The provider chain, in the order a person's intent is most explicit.
#include "cli/provider_choice.h"

#include "providers/providers.h"

static provider_choice named(std::string name, std::string source)
{
  provider_choice choice;
  choice.row = find_provider(name);
  choice.name = std::move(name);
  choice.source = std::move(source);
  return choice;
}

provider_choice choose_provider(
    const char *option, const config_alias *alias, const velto_config &config,
    env_lookup lookup,
    const std::function<const daemon_keys &()> &daemon_keys_of)
{
  if (option != nullptr) return named(option, "-p");
  if (alias != nullptr && !alias->provider.empty())
    return named(alias->provider,
                 "alias '" + alias->name + "' in " + config.path);
  const char *variable = lookup("VELTO_PROVIDER");
  if (variable != nullptr && variable[0] != '\0')
    return named(variable, "VELTO_PROVIDER");
  if (!config.provider.empty()) return named(config.provider, config.path);
  const daemon_keys &held = daemon_keys_of();
  for (const provider_entry *row = provider_table; row->name != nullptr; row++)
    if (daemon_has_key(held, row->name))
      return named(row->name, "a key veltod holds");
  for (const provider_entry *row = provider_table; row->name != nullptr; row++)
    if (has_own_key_variable(*row, lookup))
      return named(row->name, std::string("a key in ") + row->key_variables[0]);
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
