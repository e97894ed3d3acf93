// velto: the command-line client of veltod. Turns the command line into one
// request, hands it to a session, and exits with the session's status.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/chat_command.h"
#include "cli/chat_session.h"
#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/input.h"
#include "cli/json_value.h"
#include "cli/options.h"
#include "cli/session.h"
#include "protocol/frame_codec.h"
#include "wire/frames.h"

// Control runs from parse_options to one dispatch in main: help and version are answered locally,
// a subcommand with its own handler gets its part of argv, and the rest go to the raw, interactive
// or one-shot path. Each path returns an exit status that main passes on unchanged. The
// diagnostics printed here go to standard error, so they do not mix with piped output.
static constexpr size_t ERROR_SIZE = 512;

static int usage_error(const char *reason)
{
  if (reason[0] != '\0') fprintf(stderr, "velto: %s\n", reason);
  fputs("Try 'velto --help'.\n", stderr);
  return STATUS_USAGE;
}

// The request text for raw: standard input as it stands, once it is known
// to be a JSON object.
static int read_raw_request(owned_frame *text)
{
  switch (read_all_input(STDIN_FILENO, MAX_REQUEST_BYTES, text)) {
    case input_status::ok:
      break;
    case input_status::too_large:
      return usage_error("the request is larger than veltod accepts (10 MiB)");
    case input_status::no_memory:
      fputs("velto: out of memory\n", stderr);
      return STATUS_FAILED;
    case input_status::error:
      fprintf(stderr, "velto: reading standard input failed: %s\n",
              strerror(errno));
      return STATUS_FAILED;
  }
  // Parsed only to validate, then dropped: the bytes sent are the ones read, so spacing and member
  // order reach the daemon unchanged. Input that does not parse gives null, which fails the type
  // test just as an array does.
  const json_ptr parsed = parse_whole_json(text->data.get(), text->len);
  if (!json_object_is_type(parsed.get(), json_type_object))
    return usage_error("standard input is not a JSON object");
  return STATUS_OK;
}

// raw: standard input as it stands, to the daemon.
static int run_raw(const cli_options &options)
{
  owned_frame raw_request;
  const int status = read_raw_request(&raw_request);
  if (status != STATUS_OK) return status;
  session_plan plan;
  plan.command = options.command;
  // A borrowed pointer: raw_request keeps the bytes, so it has to live until run_session returns,
  // as does socket_storage for the path.
  plan.request = raw_request.data.get();
  plan.request_len = raw_request.len;
  std::string socket_storage;
  plan.socket_path = daemon_socket_path(options, &socket_storage);
  if (plan.socket_path == nullptr)
    return usage_error(
        "HOME is not set: give --socket PATH or set "
        "VELTO_SOCKET");
  return run_session(plan);
}

int main(int argc, char **argv)
{
  cli_options options;
  char error[ERROR_SIZE] = "";
  if (!parse_options(argc, argv, &options, error, sizeof error))
    return usage_error(error);
  // Tested before any command, so 'velto -h models extra' prints the help; check_command lets such
  // a line through for this reason.
  if (options.show_help) {
    print_usage(stdout);
    return STATUS_OK;
  }
  if (options.show_version) {
    printf("velto %s\n", VELTO_VERSION);
    return STATUS_OK;
  }
  // subcommand cannot be null here, since parse_options sets this kind only from a found row.
  if (options.command == cli_command::other)
    return options.subcommand->run(options, options.command_argc,
                                   options.command_argv);
  if (options.command == cli_command::raw) return run_raw(options);
  if (options.command == cli_command::session)
    return run_interactive_chat(options);
  return run_chat_or_models(options);
}
