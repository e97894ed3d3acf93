// velto usage: what each program, row, model or day spent, from the
// daemon's usage ledger (the usage request: velto never opens the daemon's
// files), as a table or as the daemon's JSON.
#pragma once

#include <json-c/json.h>

#include <string>

#include "cli/options.h"

// The subcommand's handler (cli/commands.h): "velto usage [--since 7d|DAY]
// [--by exe|row|model|day] [--limits] [--json]".
int usage_command(const cli_options &options, int argc, char **argv);

// The table of a usage reply (borrowed) as velto prints it; "" when reply
// is no usage reply.
std::string format_usage(json_object *reply);

// The limits of a usage reply asked with "limits" (borrowed) as a table of
// each bound with what is used of it; "" when the reply has none.
std::string format_limits(json_object *reply);

// A cost as the table shows it: "$1.25", "$0.000150", "unpriced" (cost is
// JSON null), or "$0.50 + 2 unpriced" when some requests had no price.
std::string format_cost(json_object *line);
