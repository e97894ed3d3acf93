// velto logs: the latest exchanges of the history, newest first, or those
// whose prompt or answer hold a text (full-text search).
//
//   velto logs [-n N] [-q TEXT] [--json]
#pragma once

#include "cli/options.h"

// The "logs" row's handler (cli/commands.h).
int logs_command(const cli_options &options, int argc, char **argv);
