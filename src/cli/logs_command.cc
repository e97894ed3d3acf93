// Listing the history: for a person, each exchange as a header line, the
// prompt and the answer; with --json one object per line.
#include "cli/logs_command.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/answer_text.h"
#include "cli/exit_status.h"
#include "cli/history.h"
#include "cli/json_value.h"
#include "common/json_helpers.h"

namespace {

constexpr int DEFAULT_COUNT = 20;

struct logs_request {
  int count = DEFAULT_COUNT;
  std::string query;
  bool json = false;
};

int usage(const char *reason)
{
  fprintf(stderr,
          "velto: logs: %s\nUsage: velto logs [-n N] [-q TEXT] [--json]\n",
          reason);
  return STATUS_USAGE;
}

// Parses logs' own arguments; STATUS_OK or the usage status.
int parse_logs_arguments(int argc, char **argv, logs_request *request)
{
  static const option LONG_OPTIONS[] = {
      {"count", required_argument, nullptr, 'n'},
      {"query", required_argument, nullptr, 'q'},
      {"json", no_argument, nullptr, 'j'},
      {nullptr, 0, nullptr, 0},
  };
  optind = 0;
  for (;;) {
    const int code = getopt_long(argc, argv, "+n:q:", LONG_OPTIONS, nullptr);
    if (code == -1) break;
    if (code == 'n') {
      char *end = nullptr;
      const long count = strtol(optarg, &end, 10);
      if (end == optarg || *end != '\0' || count < 1 || count > 1000000)
        return usage("-n wants a count from 1 to 1000000");
      request->count = static_cast<int>(count);
    } else if (code == 'q') {
      request->query = optarg;
    } else if (code == 'j') {
      request->json = true;
    } else {
      return usage("unknown option");
    }
  }
  if (optind < argc) return usage("it takes no further arguments");
  return STATUS_OK;
}

void print_json_line(const exchange_record &record)
{
  const json_ptr object(json_object_new_object());
  if (object == nullptr) return;
  const auto text = [](const std::string &value) {
    return json_object_new_string_len(value.data(),
                                      static_cast<int>(value.size()));
  };
  const bool built =
      add_member(object.get(), "id", json_object_new_int64(record.id)) &&
      add_member(object.get(), "conversation", text(record.conversation)) &&
      add_member(object.get(), "at", text(record.at)) &&
      add_member(object.get(), "provider", text(record.provider)) &&
      add_member(object.get(), "model", text(record.model)) &&
      add_member(object.get(), "system", text(record.system)) &&
      add_member(object.get(), "prompt", text(record.prompt)) &&
      add_member(object.get(), "answer", text(record.answer));
  if (!built) return;
  puts(json_object_to_json_string_ext(object.get(), JSON_C_TO_STRING_PLAIN));
}

void print_for_a_person(const exchange_record &record, answer_printer *out)
{
  printf("#%lld  %s  conversation %s  %s %s\n",
         static_cast<long long>(record.id), record.at.c_str(),
         record.conversation.c_str(), record.provider.c_str(),
         record.model.empty() ? "(default model)" : record.model.c_str());
  fputs("> ", stdout);
  out->write(record.prompt.data(), record.prompt.size());
  out->finish();
  fputc('\n', stdout);
  out->write(record.answer.data(), record.answer.size());
  out->finish();
  fputs("\n\n", stdout);
}

}  // namespace

int logs_command(const cli_options &, int argc, char **argv)
{
  logs_request request;
  int status = parse_logs_arguments(argc, argv, &request);
  if (status != STATUS_OK) return status;
  const std::string path = default_history_path();
  if (path.empty()) {
    fputs("velto: HOME is not set: no history to show\n", stderr);
    return STATUS_USAGE;
  }
  // Listing never creates the history.
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    fprintf(stderr, "velto: no history yet (%s)\n", path.c_str());
    return STATUS_OK;
  }
  std::string error;
  const history_db db = open_history(path, &error);
  std::vector<exchange_record> found;
  if (db == nullptr ||
      !find_exchanges(db.get(), request.count, request.query, &found, &error)) {
    fprintf(stderr, "velto: the history cannot be read: %s\n", error.c_str());
    return STATUS_FAILED;
  }
  answer_printer printer(stdout, isatty(STDOUT_FILENO) == 1);
  for (const exchange_record &record : found) {
    if (request.json) {
      print_json_line(record);
    } else {
      print_for_a_person(record, &printer);
    }
  }
  return fflush(stdout) == 0 ? STATUS_OK : STATUS_FAILED;
}
