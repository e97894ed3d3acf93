// The subcommand table. A new subcommand is a row here and a file of its
// own (its handler); the option parser and --help read the table.
#include "cli/commands.h"

#include <cstdlib>

#include "cli/config_command.h"
#include "cli/keys_command.h"
#include "cli/logs_command.h"
#include "cli/status_command.h"
#include "cli/templates_command.h"
#include "cli/usage_command.h"

const command_entry COMMANDS[] = {
    {"chat", cli_command::session, nullptr,
     "chat [-p NAME] [-m MODEL] [-s TEXT] [-t NAME]  an interactive chat "
     "(/help in it)"},
    {"models", cli_command::models, nullptr,
     "models [-p NAME]        the provider's model list"},
    {"raw", cli_command::raw, nullptr,
     "raw                     send the JSON request on standard input as it "
     "stands"},
    {"keys", cli_command::other, run_keys_command,
     "keys set|list|remove    the provider keys veltod holds (set reads the "
     "key without echo)"},
    {"status", cli_command::other, status_command,
     "status [--json]         what the daemon is and has served"},
    {"usage", cli_command::other, usage_command,
     "usage [--since 7d|DAY] [--by exe|row|model|day] [--limits] [--json]\n"
     "                        what each program, row, model or day spent "
     "(the\n"
     "                        daemon's ledger), and each limit with its use"},
    {"config", cli_command::other, config_command,
     "config                  the settings a chat would use, and where each "
     "comes from"},
    {"logs", cli_command::other, logs_command,
     "logs [-n N] [-q TEXT] [--cid ID] [--json]  the latest exchanges of "
     "the history,\n"
     "                        those holding TEXT, or one conversation; "
     "'logs rm ID'\n"
     "                        and 'logs rm --all' delete"},
    {"templates", cli_command::other, templates_command,
     "templates               the templates of the configuration (velto -t "
     "NAME)"},
    {nullptr, cli_command::chat, nullptr, nullptr},
};

const command_entry *find_command(std::string_view name)
{
  for (const command_entry *entry = COMMANDS; entry->name != nullptr; entry++)
    if (name == entry->name) return entry;
  return nullptr;
}

static const char *environment(const char *name)
{
  const char *value = getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

const char *daemon_socket_path(const cli_options &options, std::string *storage)
{
  if (options.socket != nullptr) return options.socket;
  if (const char *from_environment = environment("VELTO_SOCKET"))
    return from_environment;
  const char *home = environment("HOME");
  if (home == nullptr) return nullptr;
  *storage = std::string(home) + "/.velto.sock";
  return storage->c_str();
}
