// velto chat: an interactive chat, prompt after prompt, in one
// conversation of the history.
#pragma once

#include "cli/options.h"

// Runs the chat until Ctrl-D, /exit or the end of standard input; the exit
// status of the last exchange (an answer cancelled with Ctrl-C counts as
// none), or that of a refusal before the first prompt.
int run_interactive_chat(const cli_options &options);
