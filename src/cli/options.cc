// Command-line parsing for velto: getopt_long, then the checks that tie
// options to the command they mean something for.
#include "cli/options.h"

#include <getopt.h>

#include <cstring>
#include <new>
#include <string_view>

#include "cli/commands.h"
#include "cli/credentials.h"

namespace {

// Long options without a short form.
enum long_only : int {
  OPTION_JSON = 256,
  OPTION_STREAM,
  OPTION_NO_STREAM,
  OPTION_TOKEN,
  OPTION_SOCKET,
  OPTION_CID,
  OPTION_NO_LOG,
};

const option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"provider", required_argument, nullptr, 'p'},
    {"model", required_argument, nullptr, 'm'},
    {"system", required_argument, nullptr, 's'},
    {"template", required_argument, nullptr, 't'},
    {"option", required_argument, nullptr, 'o'},
    {"json", no_argument, nullptr, OPTION_JSON},
    {"stream", no_argument, nullptr, OPTION_STREAM},
    {"no-stream", no_argument, nullptr, OPTION_NO_STREAM},
    {"token", required_argument, nullptr, OPTION_TOKEN},
    {"socket", required_argument, nullptr, OPTION_SOCKET},
    {"file", required_argument, nullptr, 'f'},
    {"continue", no_argument, nullptr, 'c'},
    {"cid", required_argument, nullptr, OPTION_CID},
    {"no-log", no_argument, nullptr, OPTION_NO_LOG},
    {nullptr, 0, nullptr, 0},
};

constexpr const char *SHORT_OPTIONS = "hVp:m:s:t:o:f:c";

}  // namespace

// Whether the long option spelled as text (after "--", up to any "=") takes
// a value; getopt_long's unique prefixes count, as it reads them.
static bool long_option_takes_value(std::string_view text)
{
  const option *match = nullptr;
  for (const option *o = LONG_OPTIONS; o->name != nullptr; o++) {
    if (text == o->name) return o->has_arg == required_argument;
    if (std::string_view(o->name).starts_with(text))
      match = match == nullptr ? o : LONG_OPTIONS;  // ambiguous: no value
  }
  return match != nullptr && match != LONG_OPTIONS &&
         match->has_arg == required_argument;
}

// Index in argv of the subcommand word, or 0 when there is none: the first
// argument that is neither an option nor an option's value, when it names a
// subcommand and comes before "--".
static int command_word_index(int argc, char **argv)
{
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    if (strcmp(arg, "--") == 0) return 0;
    if (arg[0] != '-' || arg[1] == '\0')
      return find_command(arg) != nullptr ? i : 0;
    if (arg[1] == '-') {
      const std::string_view name(arg + 2, strcspn(arg + 2, "="));
      if (arg[2 + name.size()] == '\0' && long_option_takes_value(name)) i++;
      continue;
    }
    // A cluster of short options: the first that takes a value ends it,
    // with the value attached or in the next argument.
    for (const char *c = arg + 1; *c != '\0'; c++) {
      const char *spec = strchr(SHORT_OPTIONS, *c);
      if (spec == nullptr || spec[1] != ':') continue;
      if (c[1] == '\0') i++;
      break;
    }
  }
  return 0;
}

static bool fail(char *error, size_t error_size, const char *reason)
{
  snprintf(error, error_size, "%s", reason);
  return false;
}

// The first option given that means nothing for command, or null.
static const char *misplaced_option(const cli_options &options)
{
  const bool is_raw = options.command == cli_command::raw;
  if (options.command == cli_command::session) {
    // An interactive chat takes what shapes its chats, and streams.
    if (options.stream != stream_choice::automatic)
      return "--stream/--no-stream";
    if (!options.files.empty()) return "-f/--file";
    if (options.json) return "--json";
    return nullptr;
  }
  if (options.model != nullptr) return "-m/--model";
  if (options.system != nullptr) return "-s/--system";
  if (options.template_name != nullptr) return "-t/--template";
  if (options.body_option_count > 0) return "-o/--option";
  if (options.stream != stream_choice::automatic) return "--stream/--no-stream";
  if (!options.files.empty()) return "-f/--file";
  if (options.continue_last) return "-c/--continue";
  if (options.conversation_id != nullptr) return "--cid";
  if (options.no_log) return "--no-log";
  if (is_raw && options.provider != nullptr) return "-p/--provider";
  if (is_raw && options.token != nullptr) return "--token";
  if (is_raw && options.json) return "--json";
  return nullptr;
}

static bool check_command(const cli_options &options, char *error,
                          size_t error_size)
{
  if (options.command == cli_command::chat ||
      options.command == cli_command::other || options.show_help ||
      options.show_version)
    return true;
  const char *name = options.subcommand->name;
  if (options.word_count > 0) {
    snprintf(error, error_size,
             "'%s' takes no further arguments (to send it as a prompt: "
             "velto -- %s ...)",
             name, name);
    return false;
  }
  if (const char *option = misplaced_option(options)) {
    snprintf(error, error_size, "%s has no meaning for '%s'", option, name);
    return false;
  }
  return true;
}

static bool apply_option(int code, cli_options *options, char *error,
                         size_t error_size)
{
  switch (code) {
    case 'h':
      options->show_help = true;
      return true;
    case 'V':
      options->show_version = true;
      return true;
    case 'p':
      options->provider = optarg;
      return true;
    case 'm':
      options->model = optarg;
      return true;
    case 's':
      options->system = optarg;
      return true;
    case 't':
      options->template_name = optarg;
      return true;
    case 'o':
      options->body_options[options->body_option_count++] = optarg;
      return true;
    case OPTION_JSON:
      options->json = true;
      return true;
    case OPTION_STREAM:
      options->stream = stream_choice::on;
      return true;
    case OPTION_NO_STREAM:
      options->stream = stream_choice::off;
      return true;
    case OPTION_TOKEN:
      options->token = optarg;
      return true;
    case OPTION_SOCKET:
      options->socket = optarg;
      return true;
    case 'f':
      options->files.push_back(optarg);
      return true;
    case 'c':
      options->continue_last = true;
      return true;
    case OPTION_CID:
      options->conversation_id = optarg;
      return true;
    case OPTION_NO_LOG:
      options->no_log = true;
      return true;
    default:
      // getopt_long has said what was wrong.
      if (error_size > 0) error[0] = '\0';
      return false;
  }
}

bool parse_options(int argc, char **argv, cli_options *options, char *error,
                   size_t error_size)
{
  const int word = command_word_index(argc, argv);
  if (word > 0) {
    options->subcommand = find_command(argv[word]);
    options->command = options->subcommand->kind;
  }
  if (options->command == cli_command::other) {
    // Only what precedes the name is global; the rest is the subcommand's.
    options->command_argc = argc - word;
    options->command_argv = argv + word;
    argc = word;
  } else if (word > 0) {
    // The command word steps aside; getopt_long reads argv[0] as the
    // program's name for its messages.
    for (int i = word; i > 0; i--) argv[i] = argv[i - 1];
    argv++;
    argc--;
  }

  // No more -o arguments than arguments.
  options->body_options.reset(new (std::nothrow)
                                  const char *[static_cast<size_t>(argc)]);
  if (options->body_options == nullptr)
    return fail(error, error_size, "out of memory");

  optind = 0;  // a full restart of getopt_long's scan
  for (;;) {
    const int code =
        getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr);
    if (code == -1) break;
    if (!apply_option(code, options, error, error_size)) return false;
  }
  options->words = argv + optind;
  options->word_count = static_cast<size_t>(argc - optind);
  return check_command(*options, error, error_size);
}

void print_usage(FILE *out)
{
  fputs(
      "Usage: velto [OPTIONS] [PROMPT...]   one chat; no PROMPT or '-' reads "
      "standard input\n",
      out);
  for (const command_entry *entry = COMMANDS; entry->name != nullptr; entry++)
    fprintf(out, "       velto %s\n", entry->usage);
  fputs(
      "\n"
      "  -p, --provider NAME   provider (default: $VELTO_PROVIDER, the "
      "configuration,\n"
      "                        a provider veltod or the environment has a key "
      "for)\n"
      "  -m, --model NAME      model, or an alias of the configuration\n"
      "  -s, --system TEXT     system message before the prompt\n"
      "  -t, --template NAME   a template of the configuration: its system "
      "text,\n"
      "                        model, options and prompt ('velto templates' "
      "lists them)\n"
      "  -o, --option KEY=VALUE  extra request member; VALUE is JSON when it "
      "parses,\n"
      "                        else a string (repeatable)\n"
      "  -f, --file FILE       a text file as context, or a png, jpeg, gif or "
      "webp\n"
      "                        image (repeatable)\n"
      "  -c, --continue        continue the latest conversation of the "
      "history, on\n"
      "                        its provider and model unless -p or -m are "
      "given\n"
      "      --cid ID          continue that conversation\n"
      "      --no-log          keep this exchange out of the history\n"
      "      --json            print the reply object as it came\n"
      "      --stream          print the text as it arrives (default on a "
      "terminal)\n"
      "      --no-stream       print the text once it is complete\n"
      "      --token TOKEN     credential (better: VELTO_TOKEN, the "
      "provider's usual\n"
      "                        variable such as OPENAI_API_KEY, or 'velto keys "
      "set')\n"
      "      --socket PATH     daemon socket (default: $VELTO_SOCKET, else "
      "$HOME/.velto.sock)\n"
      "  -h, --help            this text\n"
      "  -V, --version         velto's version\n"
      "\n"
      "Providers: ",
      out);
  print_provider_names(out);
  fputs(
      "\n"
      "\n"
      "Exit status: 0 success, 1 provider or reply error, 2 bad usage,\n"
      "3 veltod not running, 4 veltod closed without a reply, 130 "
      "interrupted.\n",
      out);
}
