// Printing the effective settings: one "name  value  (source)" line each,
// then the aliases. Credentials are named by where they are, never shown.
#include "cli/config_command.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/commands.h"
#include "cli/config.h"
#include "cli/credentials.h"
#include "cli/daemon_keys.h"
#include "cli/exit_status.h"
#include "cli/history.h"
#include "cli/keys_command.h"
#include "cli/provider_choice.h"
#include "providers/providers.h"

namespace {

const char *lookup_environment(const char *name) { return getenv(name); }

void line(const char *name, const std::string &value, const std::string &source)
{
  printf("%-9s %s", name, value.c_str());
  if (!source.empty()) printf("  (%s)", source.c_str());
  putchar('\n');
}

// Where the row's credential would come from.
std::string key_source(const cli_options &options, const provider_entry &row,
                       const daemon_keys &held)
{
  if (options.token != nullptr) return "--token";
  if (keys_file_has_key(row.name, lookup_environment))
    return "the keys file " + keys_file_location(lookup_environment);
  const char *value = choose_credential(nullptr, row, lookup_environment);
  if (value != nullptr) {
    for (const char *name : {GENERIC_KEY_VARIABLE, row.key_variables[0],
                             row.key_variables[1], row.key_variables[2]})
      if (name != nullptr && getenv(name) == value) return name;
  }
  if (daemon_has_key(held, row.name)) return "veltod holds one";
  if (row.needs_no_key) return "none needed";
  return "none: velto keys set " + std::string(row.name);
}

}  // namespace

int config_command(const cli_options &options, int argc, char **)
{
  if (argc > 1) {
    fputs("velto: config takes no arguments (global options go before it)\n",
          stderr);
    return STATUS_USAGE;
  }
  velto_config config;
  config.path = default_config_path();
  std::string error;
  if (!load_config(&config, &error)) {
    fprintf(stderr, "velto: %s\n", error.c_str());
    return STATUS_USAGE;
  }
  std::string socket_storage;
  const char *socket_path = daemon_socket_path(options, &socket_storage);
  bool asked = false;
  daemon_keys held;
  const auto daemon_keys_of = [&]() -> const daemon_keys & {
    if (!asked && socket_path != nullptr) held = ask_daemon_keys(socket_path);
    asked = true;
    return held;
  };
  const config_alias *alias =
      options.model != nullptr ? find_alias(config, options.model) : nullptr;
  const provider_choice choice = choose_provider(
      options.provider, alias, config, lookup_environment, daemon_keys_of);

  line("file", config.path.empty() ? "(none: HOME is not set)" : config.path,
       config.found ? "" : "not found");
  if (choice.row != nullptr) {
    line("provider", choice.name, choice.source);
    std::string model_source;
    const std::string model =
        choose_model(options.model, alias, config, *choice.row, &model_source);
    line("model", model.empty() ? choice.row->default_model : model,
         model_source);
    line("key", key_source(options, *choice.row, daemon_keys_of()), "");
  } else if (choice.name.empty()) {
    line("provider", "(none)", "use -p NAME or set VELTO_PROVIDER");
  } else {
    line("provider", choice.name, choice.source + "; not a known provider");
  }
  if (options.system != nullptr) {
    line("system", options.system, "-s");
  } else if (!config.system.empty()) {
    line("system", config.system, config.path);
  }
  std::string joined;
  for (const std::string &option : config.options)
    joined += (joined.empty() ? "" : " ") + option;
  if (!joined.empty()) line("options", joined, config.path);
  const std::string history = default_history_path();
  line("history", history.empty() ? "(none: HOME is not set)" : history,
       history_wanted(options.no_log) ? "on" : "off");
  line("socket", socket_path != nullptr ? socket_path : "(none)", "");
  for (const config_alias &entry : config.aliases)
    line("alias",
         entry.name + " = " +
             (entry.provider.empty() ? "" : entry.provider + ":") + entry.model,
         "");
  return fflush(stdout) == 0 ? STATUS_OK : STATUS_FAILED;
}
