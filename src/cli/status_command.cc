// velto status. The daemon's info reply is taken as such only when it says
// it is veltod with a protocol revision: an older daemon relays the request
// to its backend instead, and its reply is reported as that.
#include "cli/status_command.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/json_value.h"
#include "cli/session.h"
#include "common/json_helpers.h"

// How long the daemon may take: it answers at once, but an older one relays
// the request to its backend.
static constexpr int REPLY_TIMEOUT_MS = 30000;

// The text goes out unchanged as the frame's payload, so it has to stay one complete JSON value.
static constexpr std::string_view INFO_REQUEST = R"({"info":true})";

// Strings come back bare and other types as JSON text, so a protocol of 3 prints as 3. The "?" for
// an absent member also makes format_status's name test fail when a reply has no name.
static std::string text_of(json_object *object, const char *key)
{
  json_object *value = member(object, key);
  if (value == nullptr) return "?";
  if (json_object_is_type(value, json_type_string))
    return json_object_get_string(value);
  return json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
}

// "-" keeps a count the daemon did not report apart from a real 0. counts is null for a provider
// that has no entry under "counters", so this relies on member() accepting a null object.
static std::string count_of(json_object *counts, const char *key)
{
  json_object *value = member(counts, key);
  return json_object_is_type(value, json_type_int)
             ? std::to_string(json_object_get_int64(value))
             : "-";
}

// Text that fills the column still gets one space, so neighbours never run together: a 6-byte name
// in a 12-wide column gets 6 spaces, a 12-byte name gets 1 and pushes the rest of its row right.
// The size test also keeps width - text.size() from wrapping below zero. Widths count bytes, not
// characters.
static std::string padded(const std::string &text, size_t width)
{
  return text.size() >= width ? text + " "
                              : text + std::string(width - text.size(), ' ');
}

// A reply without a features array counts as zero features and leaves the line empty, which is no
// error.
static std::string features_line(json_object *info)
{
  std::string line;
  json_object *features = member(info, "features");
  const size_t count = json_object_is_type(features, json_type_array)
                           ? json_object_array_length(features)
                           : 0;
  for (size_t i = 0; i < count; i++) {
    json_object *word = json_object_array_get_idx(features, i);
    if (!line.empty()) line += ", ";
    line += json_object_get_string(word);
  }
  return line;
}

// The heading and the rows repeat the same widths (12, 46, 5, 10, 8, 11), so a change to one has
// to be made in the other. The last column is not padded, which keeps trailing spaces out of the
// output.
static std::string provider_lines(json_object *info)
{
  std::string lines = padded("provider", 12) + padded("default model", 46) +
                      padded("key", 5) + padded("requests", 10) +
                      padded("errors", 8) + padded("tokens in", 11) +
                      "tokens out\n";
  json_object *providers = member(info, "providers");
  json_object *counters = member(info, "counters");
  const size_t count = json_object_is_type(providers, json_type_array)
                           ? json_object_array_length(providers)
                           : 0;
  for (size_t i = 0; i < count; i++) {
    json_object *row = json_object_array_get_idx(providers, i);
    const std::string name = text_of(row, "name");
    // The counters are an object keyed by provider name, not an array parallel to providers, so
    // each row finds its figures by name and the order of the two does not matter.
    json_object *counts = member(counters, name.c_str());
    json_object *has_key = member(row, "has_key");
    // json-c reads a missing has_key as false, so such a row shows "no".
    lines += padded(name, 12) + padded(text_of(row, "default_model"), 46) +
             padded(json_object_get_boolean(has_key) ? "yes" : "no", 5) +
             padded(count_of(counts, "requests"), 10) +
             padded(count_of(counts, "errors"), 8) +
             padded(count_of(counts, "input_tokens"), 11) +
             count_of(counts, "output_tokens") + "\n";
  }
  return lines;
}

// An empty result is the signal for "not veltod's own answer", which run_status tests. The object
// check comes first because a reply that did not parse arrives here as null; the integer protocol
// is what a relayed backend answer is not expected to carry.
std::string format_status(json_object *info, const char *socket_path)
{
  if (!json_object_is_type(info, json_type_object) ||
      text_of(info, "name") != "veltod" ||
      !json_object_is_type(member(info, "protocol"), json_type_int))
    return "";
  return "veltod " + text_of(info, "version") + " (protocol " +
         text_of(info, "protocol") + ") on " + socket_path + "\n" +
         "started   " + text_of(info, "started") + "\n" + "clients   " +
         text_of(info, "clients") + "\n" + "features  " + features_line(info) +
         "\n\n" + provider_lines(info);
}

// One request and one reply on a connection of its own: no delta loop and no interrupt handler,
// unlike run_session. usage_command uses it too, so its messages name neither command.
int ask_daemon_itself(const char *socket_path, std::string_view request,
                      owned_frame *reply)
{
  const int fd = connect_to_daemon(socket_path);
  if (fd < 0) {
    // errno still belongs to the failed connect here; a call put before this one could overwrite
    // it.
    fprintf(stderr,
            "velto: veltod is not running: nothing answers on %s (%s)\n",
            socket_path, strerror(errno));
    return STATUS_NO_DAEMON;
  }
  const bool sent = write_all(fd, encode_request_frame(request));
  // A failed send skips the read and is treated like a failed read. The timeout bounds the wait,
  // where run_session passes -1 for an answer that may take long.
  const frame_status got =
      sent ? read_owned_frame(fd, MAX_REPLY_BYTES, REPLY_TIMEOUT_MS, reply)
           : frame_status::error;
  // Closing before the result is looked at covers every return below. The frame owns its bytes, so
  // *reply stays usable afterwards.
  close(fd);
  if (got == frame_status::ok) return STATUS_OK;
  if (got == frame_status::no_memory) {
    fputs("velto: out of memory\n", stderr);
    return STATUS_FAILED;
  }
  // A hang-up, a timeout, a cut-short or too large frame and a failed send all end here with the
  // same message and status.
  fprintf(stderr, "velto: veltod at %s gave no reply\n", socket_path);
  return STATUS_NO_REPLY;
}

int run_status(const char *socket_path, bool json)
{
  owned_frame reply;
  const int status = ask_daemon_itself(socket_path, INFO_REQUEST, &reply);
  if (status != STATUS_OK) return status;
  const json_ptr info = parse_whole_json(reply.data.get(), reply.len);
  // The reply is formatted even for --json, because the empty text is the only test for an older
  // daemon; without it a relayed backend answer would be printed as if it were the status.
  const std::string text = format_status(info.get(), socket_path);
  if (text.empty()) {
    fprintf(stderr,
            "velto: the daemon at %s is older than info requests "
            "(it relayed the request)\n",
            socket_path);
    return STATUS_FAILED;
  }
  if (json) {
    // The received bytes are written by length, not the parsed object, so member order and spacing
    // stay as the daemon sent them.
    fwrite(reply.data.get(), 1, reply.len, stdout);
    fputc('\n', stdout);
  } else {
    fputs(text.c_str(), stdout);
  }
  // Output is buffered, so a full disk or closed pipe may only show at the flush; its result
  // decides the exit status.
  return fflush(stdout) == 0 ? STATUS_OK : STATUS_FAILED;
}

int status_command(const cli_options &options, int argc, char **argv)
{
  // Options given before the subcommand are the starting values and those after it replace them:
  // "velto --socket a status --socket b" asks b.
  const char *socket = options.socket;
  bool json = options.json;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--json") == 0) {
      // A trailing --socket with no value fails the i + 1 test and falls through to the usage
      // error.
      json = true;
    } else if (strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
      socket = argv[++i];
    } else if (strncmp(argv[i], "--socket=", 9) == 0) {
      // 9 is the length of "--socket=", so this points at the value inside argv without copying.
      socket = argv[i] + 9;
    } else {
      fprintf(stderr, "velto: status takes --json and --socket, not '%s'\n",
              argv[i]);
      return STATUS_USAGE;
    }
  }
  // Declared out here so that whatever daemon_socket_path stores in it lives until run_status has
  // returned.
  std::string storage;
  const char *socket_path =
      socket != nullptr ? socket : daemon_socket_path(options, &storage);
  if (socket_path == nullptr) {
    fputs("velto: HOME is not set: give --socket PATH or set VELTO_SOCKET\n",
          stderr);
    return STATUS_USAGE;
  }
  return run_status(socket_path, json);
}
