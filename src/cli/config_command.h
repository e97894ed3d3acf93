// velto config: what a chat would use, and where each value comes from (the
// command line, the environment, the configuration file, the daemon, a
// default). The global options given before "config" count, as for a chat.
//
//   velto [OPTIONS] config
#pragma once

#include "cli/options.h"

// The "config" row's handler (cli/commands.h).
int config_command(const cli_options &options, int argc, char **argv);
