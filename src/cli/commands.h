// velto's subcommands, one row each. A command word is recognised as the
// first argument that is not an option (nor an option's value) and comes
// before any "--": "velto --socket P models -p groq" lists models, while
// "velto -- models" sends the prompt "models".
#pragma once

#include <string>
#include <string_view>

#include "cli/options.h"

// A subcommand's handler: options holds the global options given before its
// name; argv[0] is its name and argv[1..argc) its own arguments, which it
// parses itself. Returns the exit status.
using command_fn = int (*)(const cli_options &options, int argc, char **argv);

struct command_entry {
  const char *name;
  // chat, models and raw take the chat's options, before or after their
  // name, and run through the common request path: kind names them and run
  // is null.
  // Every other row has kind cli_command::other and a run of its own.
  cli_command kind;
  command_fn run;
  const char *usage;  // its --help line(s), after "velto "
};

// The row named name, or null.
const command_entry *find_command(std::string_view name);

// Every row, ending with one whose name is null.
extern const command_entry COMMANDS[];

// The daemon's socket: --socket, else VELTO_SOCKET, else $HOME/.velto.sock
// (kept in *storage). Null when HOME is unset and nothing else was given.
const char *daemon_socket_path(const cli_options &options,
                               std::string *storage);
