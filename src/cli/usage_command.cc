// velto usage. The daemon sums the ledger; velto only asks and lays out.
#include "cli/usage_command.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/json_value.h"
#include "cli/status_command.h"
#include "common/json_helpers.h"
#include "common/owned.h"

namespace {

// The pointers borrow from argv or the global options. A null since or by leaves that member out
// of the request, and the daemon picks its default.
struct usage_options {
  const char *socket = nullptr;
  const char *since = nullptr;
  const char *by = nullptr;
  bool json = false;
  bool limits = false;
};

// The value of --name VALUE or --name=VALUE at argv[*i]; null when argv[*i]
// is not that option.
const char *option_value(const char *name, int argc, char **argv, int *i)
{
  // The prefix match alone is not enough: the byte after the name must be '=' or the end, so
  // "--bytes" is not taken for "--by". "--by=" returns an empty string, which is not null and so
  // counts as given.
  const size_t len = strlen(name);
  if (strncmp(argv[*i], name, len) != 0) return nullptr;
  if (argv[*i][len] == '=') return argv[*i] + len + 1;
  // Moves the caller's loop index onto the value, so the loop's own i++ then steps past it. An
  // option that is last on the line has no value and gives null.
  if (argv[*i][len] == '\0' && *i + 1 < argc) return argv[++*i];
  return nullptr;
}

// Each option_value call moves i only when it matches, so a miss leaves i in place for the next
// test and for the error message. A repeated option takes its last value.
bool parse_usage_options(int argc, char **argv, usage_options *out)
{
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--json") == 0) {
      out->json = true;
    } else if (strcmp(argv[i], "--limits") == 0) {
      out->limits = true;
    } else if (const char *socket = option_value("--socket", argc, argv, &i)) {
      out->socket = socket;
    } else if (const char *since = option_value("--since", argc, argv, &i)) {
      out->since = since;
    } else if (const char *by = option_value("--by", argc, argv, &i)) {
      out->by = by;
    } else {
      fprintf(stderr,
              "velto: usage takes --since 7d|YYYY-MM-DD, --by "
              "exe|row|model|day, --limits, --json and --socket, not '%s'\n",
              argv[i]);
      return false;
    }
  }
  return true;
}

// Builds, for --since 7d --by day, {"usage":true,"since":"7d","by":"day"}. The values are not
// checked here; the daemon judges them and usage_command prints its refusal. Each
// json_object_object_add hands the new value to request, which frees them all together.
std::string usage_request(const usage_options &options)
{
  json_ptr request(json_object_new_object());
  json_object_object_add(request.get(), "usage", json_object_new_boolean(1));
  if (options.since != nullptr)
    json_object_object_add(request.get(), "since",
                           json_object_new_string(options.since));
  if (options.by != nullptr)
    json_object_object_add(request.get(), "by",
                           json_object_new_string(options.by));
  if (options.limits)
    json_object_object_add(request.get(), "limits", json_object_new_boolean(1));
  // json-c owns the text it returns and frees it with the object, so it is copied into the
  // returned string before request goes.
  return json_object_to_json_string_ext(request.get(), JSON_C_TO_STRING_PLAIN);
}

// Empty stands for missing or not a string; callers test for it to put in their own words, such as
// "every program".
std::string text_member(json_object *object, const char *key)
{
  json_object *value = member(object, key);
  return json_object_is_type(value, json_type_string)
             ? json_object_get_string(value)
             : "";
}

// "-" marks a count that was not reported, which is not the same as 0.
std::string count_text(json_object *line, const char *key)
{
  json_object *value = member(line, key);
  return json_object_is_type(value, json_type_int)
             ? std::to_string(json_object_get_int64(value))
             : "-";
}

// A line's name for its grouping.
std::string group_name(json_object *line, const std::string &by)
{
  // A model line is named by both row and model, since two rows may offer the same model.
  if (by == "model")
    return text_member(line, "row") + " " + text_member(line, "model");
  if (by == "exe") {
    const std::string exe = text_member(line, "exe");
    return exe.empty() ? "(unknown program)" : exe;
  }
  return text_member(line, by == "day" ? "day" : "row");
}

// Amounts from $1 up, and exactly 0, get two decimals. Smaller ones get six with trailing zeros
// cut, so cheap requests do not all show as $0.00: 0.0025 becomes $0.002500 and then $0.0025. The
// cut stops at five characters, so 0.5 ends as $0.50.
std::string dollars(double value)
{
  char text[64];
  if (value >= 1 || value == 0) {
    snprintf(text, sizeof text, "$%.2f", value);
    return text;
  }
  snprintf(text, sizeof text, "$%.6f", value);
  size_t len = strlen(text);
  while (len > 5 && text[len - 1] == '0') text[--len] = '\0';
  return text;
}

using row_texts = std::vector<std::string>;

// The rows as columns: the first left_columns of them left-aligned (names),
// the rest right-aligned (figures).
std::string layout(const std::vector<row_texts> &rows, size_t left_columns = 1)
{
  // Two passes: the widest cell of each column has to be known before the first line can be
  // written.
  std::vector<size_t> widths;
  for (const row_texts &row : rows)
    for (size_t i = 0; i < row.size(); i++) {
      // i grows by one at a time, so a single push_back always makes room for it. This also lets
      // rows differ in length.
      if (widths.size() <= i) widths.push_back(0);
      if (row[i].size() > widths[i]) widths[i] = row[i].size();
    }
  std::string out;
  for (const row_texts &row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); i++) {
      // The width is the column's maximum, so the subtraction cannot go below zero. In a column
      // headed "requests" (8 bytes), "42" gets 6 spaces, put before it when right-aligned.
      const std::string pad(widths[i] - row[i].size(), ' ');
      const std::string gap = i == 0 ? "" : "  ";
      line += i < left_columns ? gap + row[i] + pad : gap + pad + row[i];
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

// The order of the cells has to match the heading row in format_usage, as layout pairs them by
// position only. The total goes through here as well, so it lines up with the groups.
row_texts figures(const std::string &name, json_object *line)
{
  return {name,
          count_text(line, "requests"),
          count_text(line, "errors"),
          count_text(line, "input_tokens"),
          count_text(line, "output_tokens"),
          count_text(line, "cached_tokens"),
          format_cost(line)};
}

// A limit's amount: dollars for a cost, else a count.
std::string amount_text(json_object *limit, const char *key)
{
  json_object *value = member(limit, key);
  // rfind with position 0 can only match at the start, so this tests whether the bound's name
  // begins with "cost".
  if (text_member(limit, "bound").rfind("cost", 0) == 0)
    return dollars(json_object_get_double(value));
  return count_text(limit, key);
}

}  // namespace

std::string format_limits(json_object *reply)
{
  json_object *limits = member(member(reply, "usage"), "limits");
  // Empty when the reply carries no limits array, as opposed to an empty array, which means that
  // no limits are set.
  if (!json_object_is_type(limits, json_type_array)) return "";
  const size_t count = json_object_array_length(limits);
  if (count == 0) return "no limits (limits.toml)\n";
  std::vector<row_texts> rows = {
      {"limit", "program", "row", "used", "of", "frees in"}};
  for (size_t i = 0; i < count; i++) {
    json_object *limit = json_object_array_get_idx(limits, i);
    const std::string exe = text_member(limit, "exe");
    const std::string row = text_member(limit, "row");
    const std::string wait = count_text(limit, "retry_after");
    // A limit without a program or row applies to all of them, and the cell says so instead of
    // staying blank. A wait of 0 leaves the last cell empty; 30 shows as "30 s".
    rows.push_back(
        {text_member(limit, "bound"), exe.empty() ? "every program" : exe,
         row.empty() ? "every row" : row, amount_text(limit, "used"),
         amount_text(limit, "limit"), wait == "0" ? "" : wait + " s"});
  }
  // The first three columns are names, so they are left-aligned; the amounts and the wait are
  // right-aligned.
  return layout(rows, 3);
}

std::string format_cost(json_object *line)
{
  json_object *cost = member(line, "cost");
  json_object *unpriced = member(line, "unpriced");
  const int64_t unpriced_count = json_object_is_type(unpriced, json_type_int)
                                     ? json_object_get_int64(unpriced)
                                     : 0;
  // Both number types are accepted because json-c parses 2 as an integer and 2.5 as a double. With
  // no number at all nothing in the line had a price. A cost of 1.5 with 3 unpriced requests reads
  // "$1.50 + 3 unpriced".
  if (!json_object_is_type(cost, json_type_double) &&
      !json_object_is_type(cost, json_type_int))
    return "unpriced";
  std::string text = dollars(json_object_get_double(cost));
  if (unpriced_count > 0)
    text += " + " + std::to_string(unpriced_count) + " unpriced";
  return text;
}

// An empty result tells usage_command that the reply holds no ledger. An empty lines array is
// still a valid answer and gives the heading and the total.
std::string format_usage(json_object *reply)
{
  json_object *usage = member(reply, "usage");
  json_object *lines = member(usage, "lines");
  if (!json_object_is_type(lines, json_type_array)) return "";
  // The grouping is read from the reply, not from the command line, so it is also known when --by
  // was left out and the daemon chose.
  const std::string by = text_member(usage, "by");
  const char *heading = by == "model" ? "row model"
                        : by == "day" ? "day"
                        : by == "row" ? "row"
                                      : "program";
  std::vector<row_texts> rows = {{heading, "requests", "errors", "tokens in",
                                  "tokens out", "cached", "cost"}};
  bool any_unpriced = false;
  const size_t count = json_object_array_length(lines);
  for (size_t i = 0; i < count; i++) {
    json_object *line = json_object_array_get_idx(lines, i);
    rows.push_back(figures(group_name(line, by), line));
    any_unpriced = any_unpriced || count_text(line, "unpriced") != "0";
  }
  // The total is the daemon's own figure; nothing is added up here.
  rows.push_back(figures("total", member(usage, "total")));
  std::string out = "since " + text_member(usage, "since") + " (today " +
                    text_member(usage, "today") + ", UTC)\n\n" + layout(rows);
  if (any_unpriced)
    out +=
        "\nunpriced: requests to a model with no price (prices.toml); their "
        "cost is not in the figures\n";
  return out;
}

int usage_command(const cli_options &options, int argc, char **argv)
{
  usage_options wanted;
  // The global options go in before parsing so that the subcommand's own --socket and --json can
  // override them.
  wanted.socket = options.socket;
  wanted.json = options.json;
  if (!parse_usage_options(argc, argv, &wanted)) return STATUS_USAGE;
  std::string storage;
  const char *socket_path = wanted.socket != nullptr
                                ? wanted.socket
                                : daemon_socket_path(options, &storage);
  if (socket_path == nullptr) {
    fputs("velto: HOME is not set: give --socket PATH or set VELTO_SOCKET\n",
          stderr);
    return STATUS_USAGE;
  }
  owned_frame reply;
  // The request is a temporary string passed as a view; it lives until this whole statement ends,
  // which covers the call.
  const int status =
      ask_daemon_itself(socket_path, usage_request(wanted), &reply);
  if (status != STATUS_OK) return status;
  const json_ptr parsed = parse_whole_json(reply.data.get(), reply.len);
  // Looked at before the ledger: a refusal without usage lines would otherwise be reported below
  // as an older veltod.
  const std::string refusal = text_member(parsed.get(), "content");
  if (!refusal.empty()) {
    // The daemon's words for a --since or --by it cannot read.
    fprintf(stderr, "velto: %s\n", refusal.c_str());
    return STATUS_USAGE;
  }
  // Formatted before the --json branch so that a reply without a ledger fails in both modes.
  const std::string text = format_usage(parsed.get());
  if (text.empty()) {
    fprintf(stderr,
            "velto: the daemon at %s keeps no usage ledger (an older "
            "veltod)\n",
            socket_path);
    return STATUS_FAILED;
  }
  if (wanted.json) {
    // The raw reply already holds whatever limits were sent, so with --json the --limits option
    // only shapes the request.
    fwrite(reply.data.get(), 1, reply.len, stdout);
    fputc('\n', stdout);
  } else {
    fputs(text.c_str(), stdout);
    if (wanted.limits)
      fputs(("\n" + format_limits(parsed.get())).c_str(), stdout);
  }
  return fflush(stdout) == 0 ? STATUS_OK : STATUS_FAILED;
}
