// velto's command line: which command, its options and its prompt words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

enum class cli_command : uint8_t {
  chat,     // velto [options] [PROMPT...]
  models,   // velto models [-p NAME]
  raw,      // velto raw
  session,  // velto chat: an interactive chat
  other,    // a subcommand with a handler of its own (cli/commands.h)
};

struct command_entry;

enum class stream_choice : uint8_t {
  automatic,  // stream when standard output is a terminal
  on,
  off,
};

// Every text is borrowed from argv.
struct cli_options {
  cli_command command = cli_command::chat;
  // The subcommand's row, and for cli_command::other its own arguments
  // (command_argv[0] is its name); null and empty for a chat.
  const command_entry *subcommand = nullptr;
  int command_argc = 0;
  char **command_argv = nullptr;
  bool show_help = false;
  bool show_version = false;
  const char *provider = nullptr;  // null: not given
  const char *model = nullptr;
  const char *system = nullptr;
  const char *template_name = nullptr;  // -t: a template of the configuration
  const char *token = nullptr;
  const char *socket = nullptr;
  bool json = false;
  stream_choice stream = stream_choice::automatic;
  // The -o KEY=VALUE arguments in command-line order.
  std::unique_ptr<const char *[]> body_options;
  size_t body_option_count = 0;
  // The -f files in command-line order.
  std::vector<const char *> files;
  bool continue_last = false;             // -c: the latest conversation
  const char *conversation_id = nullptr;  // --cid: that conversation
  bool no_log = false;                    // --no-log: keep no history
  // The prompt words: what is left of argv after the options.
  char **words = nullptr;
  size_t word_count = 0;
};

// Parses argv, which it reorders as getopt_long does. The first argument
// that is not an option nor an option's value, before any "--", names the
// subcommand when it is one (cli/commands.h); the options before it are
// global, and a subcommand of kind other gets the rest to parse itself.
// False on bad usage, with a one-line reason in error (empty when
// getopt_long has already complained on standard error).
[[nodiscard]] bool parse_options(int argc, char **argv, cli_options *options,
                                 char *error, size_t error_size);

// The --help text.
void print_usage(FILE *out);
