// "velto keys": the keys veltod holds for its providers, kept in the keys
// file (lines "PROVIDER=KEY", mode 0600) that the daemon reads again on every
// change.
//
//   velto keys set PROVIDER   the key from the terminal (not echoed) or
//                             standard input
//   velto keys list           the providers with a key, and where it is kept
//   velto keys remove PROVIDER
//
// The file is rewritten whole through a temporary file and a rename, so the
// daemon never reads half of it; comments and other lines stay as they were.
#pragma once

#include <string>
#include <string_view>

struct cli_options;

// The "keys" row's handler (cli/commands.h): argv[0] is "keys", the rest
// its own arguments. Returns the exit status.
int run_keys_command(const cli_options &options, int argc, char **argv);

// Where the daemon's keys file is, as the daemon works it out:
// VELTOD_KEYS_FILE, else $XDG_CONFIG_HOME/veltod/keys, else
// ~/.config/veltod/keys. lookup is getenv. Empty when HOME is needed and
// unset.
std::string keys_file_location(const char *(*lookup)(const char *name));

// True when the keys file names provider: the daemon then sends its own key,
// and velto sends none of the environment's.
bool keys_file_has_key(std::string_view provider,
                       const char *(*lookup)(const char *name));

// The pure edits behind the subcommands, on the file's text.
// The provider a line gives a key for ("" for blank, comment or other
// lines).
std::string_view keys_line_provider(std::string_view line);
// text with provider's line replaced by "provider=key", or the line added.
std::string keys_text_with(std::string_view text, std::string_view provider,
                           std::string_view key);
// text without provider's lines; *found tells whether there was one.
std::string keys_text_without(std::string_view text, std::string_view provider,
                              bool *found);
