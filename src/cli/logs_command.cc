// Listing the history: for a person, each exchange as a header line, the
// prompt and the answer; with --json one object per line. "logs rm" deletes
// a conversation, or (asked first on a terminal) all of them.
#include "cli/logs_command.h"

#include <getopt.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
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
  bool count_given = false;
  std::string query;
  const char *conversation = nullptr;  // --cid: that one, in order
  bool json = false;
};

int usage(const char *reason)
{
  fprintf(stderr,
          "velto: logs: %s\n"
          "Usage: velto logs [-n N] [-q TEXT] [--cid ID] [--json]\n"
          "       velto logs rm ID | velto logs rm --all [--yes]\n",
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
      {"cid", required_argument, nullptr, 'c'},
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
      request->count_given = true;
    } else if (code == 'c') {
      request->conversation = optarg;
    } else if (code == 'q') {
      request->query = optarg;
    } else if (code == 'j') {
      request->json = true;
    } else {
      return usage("unknown option");
    }
  }
  if (optind < argc) return usage("it takes no further arguments");
  if (request->conversation != nullptr &&
      (request->count_given || !request->query.empty()))
    return usage("--cid shows the whole conversation: no -n or -q with it");
  return STATUS_OK;
}

// A count of the record, or JSON null when it is not known.
json_object *count_value(int64_t count)
{
  return count < 0 ? nullptr : json_object_new_int64(count);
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
      add_member(object.get(), "answer", text(record.answer)) &&
      add_member(object.get(), "cached",
                 json_object_new_boolean(record.cached));
  if (!built) return;
  // Counts an older velto did not store, or that the provider did not
  // report, are left out.
  const std::pair<const char *, int64_t> counts[] = {
      {"input_tokens", record.input_tokens},
      {"output_tokens", record.output_tokens},
      {"cached_tokens", record.cached_tokens},
      {"latency_ms", record.latency_ms},
  };
  for (const auto &[name, count] : counts)
    if (count >= 0 && !add_member(object.get(), name, count_value(count)))
      return;
  puts(json_object_to_json_string_ext(object.get(), JSON_C_TO_STRING_PLAIN));
}

// "  12 in, 34 out (5 cached)  850 ms  cached answer": what is known.
std::string measures(const exchange_record &record)
{
  std::string shown;
  if (record.input_tokens >= 0 || record.output_tokens >= 0) {
    const auto number = [](int64_t count) {
      return count < 0 ? std::string("?") : std::to_string(count);
    };
    shown += "  " + number(record.input_tokens) + " in, " +
             number(record.output_tokens) + " out";
    if (record.cached_tokens > 0)
      shown += " (" + std::to_string(record.cached_tokens) + " cached)";
  }
  if (record.latency_ms >= 0)
    shown += "  " + std::to_string(record.latency_ms) + " ms";
  if (record.cached) shown += "  cached answer";
  return shown;
}

void print_for_a_person(const exchange_record &record, answer_printer *out)
{
  printf("#%lld  %s  conversation %s  %s %s%s\n",
         static_cast<long long>(record.id), record.at.c_str(),
         record.conversation.c_str(), record.provider.c_str(),
         record.model.empty() ? "(default model)" : record.model.c_str(),
         measures(record).c_str());
  fputs("> ", stdout);
  out->write(record.prompt.data(), record.prompt.size());
  out->finish();
  fputc('\n', stdout);
  out->write(record.answer.data(), record.answer.size());
  out->finish();
  fputs("\n\n", stdout);
}

// Asks on the terminal; true for "y" or "yes".
bool confirmed(const std::string &question)
{
  fprintf(stderr, "%s [y/N] ", question.c_str());
  fflush(stderr);
  char answer[16] = "";
  if (fgets(answer, sizeof answer, stdin) == nullptr) return false;
  answer[strcspn(answer, "\n")] = '\0';
  return strcasecmp(answer, "y") == 0 || strcasecmp(answer, "yes") == 0;
}

// The history at path when it exists: null with nothing said when there
// is none yet (listing never creates it), else with the reason said.
history_db existing_history(const std::string &path, int *status)
{
  *status = STATUS_OK;
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return nullptr;
  std::string error;
  history_db db = open_history(path, &error);
  if (db == nullptr) {
    fprintf(stderr, "velto: the history cannot be read: %s\n", error.c_str());
    *status = STATUS_FAILED;
  }
  return db;
}

// logs rm ID | logs rm --all [--yes]
int remove_command(const std::string &path, int argc, char **argv)
{
  bool all = false;
  bool yes = false;
  const char *id = nullptr;
  for (int i = 1; i < argc; i++) {
    const std::string_view arg = argv[i];
    if (arg == "--all") {
      all = true;
    } else if (arg == "--yes" || arg == "-y") {
      yes = true;
    } else if (arg.starts_with("-") || id != nullptr) {
      return usage("rm takes one conversation id, or --all");
    } else {
      id = argv[i];
    }
  }
  if (all == (id != nullptr))
    return usage("rm takes one conversation id, or --all");
  int status;
  const history_db db = existing_history(path, &status);
  if (db == nullptr) {
    if (status == STATUS_OK && all)
      fputs("velto: the history is empty\n", stderr);
    if (status == STATUS_OK && !all) {
      fprintf(stderr, "velto: no conversation '%s' in the history\n", id);
      return STATUS_USAGE;
    }
    return status;
  }
  if (!all && !conversation_exists(db.get(), id)) {
    fprintf(stderr,
            "velto: no conversation '%s' in the history ('velto logs' lists "
            "them)\n",
            id);
    return STATUS_USAGE;
  }
  if (all && !yes && isatty(STDIN_FILENO) == 1 &&
      !confirmed("Delete every conversation in " + path + "?")) {
    fputs("velto: nothing deleted\n", stderr);
    return STATUS_FAILED;
  }
  int64_t deleted = 0;
  std::string error;
  if (!delete_conversations(db.get(), all ? "" : id, &deleted, &error)) {
    fprintf(stderr, "velto: the history cannot be changed: %s\n",
            error.c_str());
    return STATUS_FAILED;
  }
  const std::string exchanges =
      std::to_string(deleted) + (deleted == 1 ? " exchange" : " exchanges");
  if (all) {
    printf("deleted the whole history (%s)\n", exchanges.c_str());
  } else {
    printf("deleted conversation %s (%s)\n", id, exchanges.c_str());
  }
  return fflush(stdout) == 0 ? STATUS_OK : STATUS_FAILED;
}

}  // namespace

int logs_command(const cli_options &, int argc, char **argv)
{
  const std::string path = default_history_path();
  if (path.empty()) {
    fputs("velto: HOME is not set: no history to show\n", stderr);
    return STATUS_USAGE;
  }
  if (argc > 1 && strcmp(argv[1], "rm") == 0)
    return remove_command(path, argc - 1, argv + 1);
  logs_request request;
  int status = parse_logs_arguments(argc, argv, &request);
  if (status != STATUS_OK) return status;
  const history_db db = existing_history(path, &status);
  if (db == nullptr) {
    if (status == STATUS_OK)
      fprintf(stderr, "velto: no history yet (%s)\n", path.c_str());
    return status;
  }
  std::string error;
  std::vector<exchange_record> found;
  const bool read = request.conversation != nullptr
                        ? conversation_exchanges(db.get(), request.conversation,
                                                 &found, &error)
                        : find_exchanges(db.get(), request.count, request.query,
                                         &found, &error);
  if (!read) {
    fprintf(stderr, "velto: the history cannot be read: %s\n", error.c_str());
    return STATUS_FAILED;
  }
  if (found.empty()) {
    // Said on standard error: a script reading the list gets none.
    if (request.conversation != nullptr) {
      fprintf(stderr, "velto: no conversation '%s' in the history\n",
              request.conversation);
      return STATUS_USAGE;
    }
    fputs(request.query.empty() ? "velto: the history is empty\n"
                                : "velto: no exchange holds that text\n",
          stderr);
    return STATUS_OK;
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
