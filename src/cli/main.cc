// velto: the command-line client of veltod. Turns the command line into one
// request, hands it to a session, and exits with the session's status.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/commands.h"
#include "cli/credentials.h"
#include "cli/exit_status.h"
#include "cli/input.h"
#include "cli/keys_command.h"
#include "cli/options.h"
#include "cli/request.h"
#include "cli/session.h"
#include "client/frame_client.h"
#include "protocol/frame_codec.h"
#include "request/providers.h"

static constexpr size_t ERROR_SIZE = 512;
static constexpr const char *DEFAULT_PROVIDER = "velto";

static int usage_error(const char *reason)
{
  if (reason[0] != '\0') fprintf(stderr, "velto: %s\n", reason);
  fputs("Try 'velto --help'.\n", stderr);
  return STATUS_USAGE;
}

// Found before connecting: the daemon serves the same table.
static int unknown_provider(const char *name)
{
  fprintf(stderr, "velto: unknown provider '%s' (known: ", name);
  print_provider_names(stderr);
  fputs(")\n", stderr);
  return STATUS_USAGE;
}

static const char *environment(const char *name)
{
  const char *value = getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

static bool has_control_chars(const char *text)
{
  for (; text != nullptr && *text != '\0'; text++)
    if (static_cast<unsigned char>(*text) < 0x20 || *text == 0x7f) return true;
  return false;
}

// Standard input whole, within the size veltod accepts.
static int read_standard_input(owned_frame *text)
{
  switch (read_all_input(STDIN_FILENO, MAX_REQUEST_BYTES, text)) {
    case input_status::ok:
      return STATUS_OK;
    case input_status::too_large:
      return usage_error(
          "standard input is larger than veltod accepts "
          "(10 MiB)");
    case input_status::no_memory:
      fputs("velto: out of memory\n", stderr);
      break;
    case input_status::error:
      fprintf(stderr, "velto: reading standard input failed: %s\n",
              strerror(errno));
      break;
  }
  return STATUS_FAILED;
}

// The prompt: the words; or standard input when there are none (or just
// "-"); or, when text is piped in and words are given too, the piped text,
// a blank line, then the words (echo data | velto "summarise").
static int read_prompt(const cli_options &options, owned_frame *prompt)
{
  const bool stdin_only =
      options.word_count == 0 ||
      (options.word_count == 1 && strcmp(options.words[0], "-") == 0);
  const bool terminal = isatty(STDIN_FILENO) == 1;
  if (stdin_only) {
    if (terminal)
      fputs(
          "velto: type the prompt, then Ctrl-D on a line of its own (or "
          "give it as arguments)\n",
          stderr);
    return read_standard_input(prompt);
  }
  owned_frame words;
  owned_frame piped;
  if (!join_words(options.words, options.word_count, &words)) {
    fputs("velto: out of memory\n", stderr);
    return STATUS_FAILED;
  }
  if (!terminal) {
    const int status = read_standard_input(&piped);
    if (status != STATUS_OK) return status;
  }
  if (piped.len == 0) {
    *prompt = std::move(words);
    return STATUS_OK;
  }
  const char *separator =
      piped.data.get()[piped.len - 1] == '\n' ? "\n" : "\n\n";
  const size_t separator_len = strlen(separator);
  const size_t len = piped.len + separator_len + words.len;
  auto *joined = static_cast<char *>(malloc(len + 1));
  if (joined == nullptr) {
    fputs("velto: out of memory\n", stderr);
    return STATUS_FAILED;
  }
  memcpy(joined, piped.data.get(), piped.len);
  memcpy(joined + piped.len, separator, separator_len);
  memcpy(joined + piped.len + separator_len, words.data.get(), words.len + 1);
  prompt->data.reset(joined);
  prompt->len = len;
  return STATUS_OK;
}

static bool wants_stream(const cli_options &options)
{
  switch (options.stream) {
    case stream_choice::on:
      return true;
    case stream_choice::off:
      return false;
    case stream_choice::automatic:
      break;
  }
  // --json prints objects, which a person does not read as they come.
  return !options.json && isatty(STDOUT_FILENO) == 1;
}

static json_ptr build_request(const cli_options &options,
                              const provider_entry &row, const char *token,
                              int *status)
{
  char error[ERROR_SIZE] = "";
  json_ptr request;
  if (options.command == cli_command::models) {
    request = build_models_request(row.name, token);
  } else {
    owned_frame prompt;
    *status = read_prompt(options, &prompt);
    if (*status != STATUS_OK) return nullptr;
    chat_parts parts;
    parts.provider = row.name;
    parts.token = token;
    parts.model = options.model;
    parts.system = options.system;
    parts.prompt = prompt.data.get();
    parts.prompt_len = prompt.len;
    parts.body_options = options.body_options.get();
    parts.body_option_count = options.body_option_count;
    parts.stream = wants_stream(options);
    request = build_chat_request(parts, error, sizeof error);
  }
  if (request == nullptr) {
    *status = error[0] != '\0' && strcmp(error, "out of memory") != 0
                  ? usage_error(error)
                  : (fputs("velto: out of memory\n", stderr), STATUS_FAILED);
  }
  return request;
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
  const json_ptr parsed = parse_whole_json(text->data.get(), text->len);
  if (!json_object_is_type(parsed.get(), json_type_object))
    return usage_error("standard input is not a JSON object");
  return STATUS_OK;
}

static int run(const cli_options &options)
{
  session_plan plan;
  plan.command = options.command;
  plan.json = options.json;
  owned_frame raw_request;
  json_ptr request;
  if (options.command == cli_command::raw) {
    const int status = read_raw_request(&raw_request);
    if (status != STATUS_OK) return status;
    plan.request = raw_request.data.get();
    plan.request_len = raw_request.len;
  } else {
    const char *provider = options.provider;
    if (provider == nullptr) provider = environment("VELTO_PROVIDER");
    if (provider == nullptr) provider = DEFAULT_PROVIDER;
    const provider_entry *row = find_provider(provider);
    if (row == nullptr) return unknown_provider(provider);
    // A provider whose key the daemon holds gets none from the environment.
    const char *token =
        options.token == nullptr &&
                keys_file_has_key(
                    row->name,
                    [](const char *name) {
                      return static_cast<const char *>(getenv(name));
                    })
            ? nullptr
            : choose_credential(options.token, *row, [](const char *name) {
                return static_cast<const char *>(getenv(name));
              });
    int status = STATUS_OK;
    request = build_request(options, *row, token, &status);
    if (request == nullptr) return status;
    plan.request = json_object_to_json_string_length(
        request.get(), JSON_C_TO_STRING_PLAIN, &plan.request_len);
    if (plan.request == nullptr) {
      fputs("velto: out of memory\n", stderr);
      return STATUS_FAILED;
    }
    plan.provider = provider;
    plan.token_has_control_chars = has_control_chars(token);
  }
  if (plan.request_len > MAX_REQUEST_BYTES)
    return usage_error("the request is larger than veltod accepts (10 MiB)");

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
  if (options.show_help) {
    print_usage(stdout);
    return STATUS_OK;
  }
  if (options.show_version) {
    printf("velto %s\n", VELTO_VERSION);
    return STATUS_OK;
  }
  if (options.command == cli_command::other)
    return options.subcommand->run(options, options.command_argc,
                                   options.command_argv);
  return run(options);
}
