// Which provider row a chat or a model list goes to, and why: -p, else the
// row of a -m alias that names one, else VELTO_PROVIDER, else the
// configuration file's provider, else the first row the daemon holds a key
// for, else the first row whose key variable is set.
#pragma once

#include <functional>
#include <string>

#include "cli/config.h"
#include "cli/credentials.h"
#include "cli/daemon_keys.h"
#include "providers/provider_entry.h"

struct provider_choice {
  std::string name;                     // empty: nothing named a row
  const provider_entry *row = nullptr;  // null: none, or name is unknown
  std::string source;                   // where name came from, in words
};

// daemon_keys_of asks the daemon (once, lazily: only when the steps before
// it name no row).
provider_choice choose_provider(
    const char *option, const config_alias *alias, const velto_config &config,
    env_lookup lookup,
    const std::function<const daemon_keys &()> &daemon_keys_of);

// The model to ask for: the alias's, else -m, else the configuration's
// model when the file names no provider or names this row; empty for the
// row's default. *source says where it came from.
std::string choose_model(const char *option, const config_alias *alias,
                         const velto_config &config, const provider_entry &row,
                         std::string *source);
