// The daemon's command line: the mode options, and the two that answer at
// once (help, version) without starting anything.
#pragma once

// What the command line asks for.
enum class start_request {
  serve,         // start the daemon in the chosen mode
  show_help,     // print the usage on standard output and exit 0
  show_version,  // print the version on standard output and exit 0
};

// Sets the mode flags of common/state.h from -d, -g and -f. Unknown options
// are reported by getopt_long and ignored; other arguments are ignored.
start_request parse_options(int argc, char **argv);

// The short usage: options, where the settings are described, the manual.
void print_usage();

// "veltod VERSION\n".
void print_version();
