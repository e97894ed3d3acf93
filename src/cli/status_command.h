// velto status: asks the daemon about itself (the info request) and prints
// the answer for a person, or as it came with --json.
#pragma once

#include <string>
#include <string_view>

#include "cli/options.h"
#include "common/owned.h"
#include "wire/frames.h"

// The subcommand's handler (cli/commands.h): "velto [OPTIONS] status
// [--json]", the socket chosen as for every request.
int status_command(const cli_options &options, int argc, char **argv);

// Connects to socket_path, asks, prints. Returns the exit status: 0 with
// the answer printed, 3 when no daemon answers on the socket, 4 when it
// closed without a reply, 1 when the reply is no info (an older daemon).
int run_status(const char *socket_path, bool json);

// Sends a request the daemon answers by itself (info, usage) and reads its
// one reply frame. Returns 0 with *reply filled, else the exit status after
// saying why on standard error: 3 when no daemon answers, 4 when it closed
// without a reply, 1 out of memory.
int ask_daemon_itself(const char *socket_path, std::string_view request,
                      owned_frame *reply);

// The human form of an info reply (borrowed), as status prints it; "" when
// info is not the daemon's own answer.
std::string format_status(json_object *info, const char *socket_path);
