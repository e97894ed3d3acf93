// velto templates: the templates of the configuration file, one a line.
#pragma once

#include "cli/options.h"

int templates_command(const cli_options &options, int argc, char **argv);
