// A chat or a model list from the command line: configuration, the provider
// chain, the credential, the message (words, piped text, attachments, an
// earlier conversation), the session, and the history.
#pragma once

#include "cli/options.h"

int run_chat_or_models(const cli_options &options);
