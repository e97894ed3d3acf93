// "velto keys": reading and rewriting the daemon's keys file. The key itself
// is read without echo and never printed.
#include "cli/keys_command.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/commands.h"
#include "cli/credentials.h"
#include "cli/daemon_keys.h"
#include "cli/exit_status.h"
#include "cli/options.h"
#include "providers/providers.h"

namespace {

// A key longer than this is no provider key.
constexpr size_t MAX_KEY_BYTES = 16384;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text)
{
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && (is_blank(text.back()) || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Calls each(line) for every line of text, without its newline.
template <typename Fn>
void for_each_line(std::string_view text, Fn each)
{
  while (!text.empty()) {
    const size_t end = text.find('\n');
    each(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

const char *environment(const char *name) { return getenv(name); }

}  // namespace

std::string keys_file_location(const char *(*lookup)(const char *name))
{
  const char *set = lookup("VELTOD_KEYS_FILE");
  if (set != nullptr && set[0] != '\0') return set;
  const char *config = lookup("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/')
    return std::string(config) + "/veltod/keys";
  const char *home = lookup("HOME");
  if (home == nullptr || home[0] == '\0') return "";
  return std::string(home) + "/.config/veltod/keys";
}

std::string_view keys_line_provider(std::string_view line)
{
  const std::string_view content = trimmed(line);
  if (content.empty() || content.front() == '#') return {};
  const size_t equals = content.find('=');
  if (equals == std::string_view::npos) return {};
  return trimmed(content.substr(0, equals));
}

std::string keys_text_with(std::string_view text, std::string_view provider,
                           std::string_view key)
{
  std::string line = std::string(provider) + "=" + std::string(key);
  std::string result;
  bool replaced = false;
  for_each_line(text, [&](std::string_view each) {
    if (keys_line_provider(each) == provider) {
      // Later lines for the same provider would make the file invalid.
      if (!replaced) result += line + "\n";
      replaced = true;
      return;
    }
    result.append(each);
    result += "\n";
  });
  if (!replaced) result += line + "\n";
  return result;
}

std::string keys_text_without(std::string_view text, std::string_view provider,
                              bool *found)
{
  *found = false;
  std::string result;
  for_each_line(text, [&](std::string_view each) {
    if (keys_line_provider(each) == provider) {
      *found = true;
      return;
    }
    result.append(each);
    result += "\n";
  });
  return result;
}

namespace {

// The whole file, or "" when it does not exist. False on another error.
bool read_keys_file(const std::string &path, std::string *text)
{
  text->clear();
  FILE *file = fopen(path.c_str(), "re");
  if (file == nullptr) return errno == ENOENT;
  char chunk[4096];
  size_t count;
  while ((count = fread(chunk, 1, sizeof chunk, file)) > 0)
    text->append(chunk, count);
  const bool failed = ferror(file) != 0;
  fclose(file);
  return !failed;
}

// Makes the folder (and its parents) for the file, mode 0700.
bool make_folder_for(const std::string &path)
{
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool write_all(int fd, const std::string &text)
{
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t count = write(fd, text.data() + done, text.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    done += static_cast<size_t>(count);
  }
  return true;
}

// Replaces the file with text in one rename: a reader sees the old file or
// the new one, never a part. Mode 0600 whatever the umask.
bool write_keys_file(const std::string &path, const std::string &text)
{
  if (!make_folder_for(path)) return false;
  std::string temporary = path + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  const bool written =
      fchmod(fd, 0600) == 0 && write_all(fd, text) && fsync(fd) == 0;
  if (close(fd) != 0 || !written ||
      rename(temporary.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    unlink(temporary.c_str());
    errno = saved;
    return false;
  }
  return true;
}

// The key: typed at the terminal without echo, or the first line of
// standard input.
bool read_key(const char *provider, std::string *key)
{
  const bool at_terminal = isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (at_terminal) {
    fprintf(stderr, "Key for %s: ", provider);
    fflush(stderr);
    tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  key->clear();
  char c;
  bool ok = true;
  for (;;) {
    const ssize_t count = read(STDIN_FILENO, &c, 1);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) ok = false;
    if (count <= 0 || c == '\n') break;
    if (key->size() >= MAX_KEY_BYTES) {
      ok = false;
      break;
    }
    key->push_back(c);
  }
  if (at_terminal) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    fputc('\n', stderr);
  }
  *key = std::string(trimmed(*key));
  return ok;
}

bool has_control_chars(std::string_view text)
{
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

int usage(const char *reason)
{
  fprintf(stderr,
          "velto: %s\nUsage: velto keys set PROVIDER | velto keys list | "
          "velto keys remove PROVIDER\n",
          reason);
  return STATUS_USAGE;
}

int failed(const char *what, const std::string &path)
{
  fprintf(stderr, "velto: cannot %s %s: %s\n", what, path.c_str(),
          strerror(errno));
  return STATUS_FAILED;
}

// How long a running daemon gets to read a key just written: it reloads as
// soon as the file changes, so this is only ever waited out when it does not
// read this file at all.
constexpr int KEY_TAKEN_WAIT_MS = 2000;
constexpr int KEY_TAKEN_POLL_MS = 50;

enum class key_taken { yes, no, no_daemon };

// Whether the daemon at socket_path says it holds a key for provider,
// asked until it does or the wait is over.
key_taken daemon_takes_key(const char *socket_path, const char *provider)
{
  if (socket_path == nullptr) return key_taken::no_daemon;
  for (int waited = 0;; waited += KEY_TAKEN_POLL_MS) {
    const daemon_keys held = ask_daemon_keys(socket_path);
    if (!held.answered) return key_taken::no_daemon;
    if (daemon_has_key(held, provider)) return key_taken::yes;
    if (waited >= KEY_TAKEN_WAIT_MS) return key_taken::no;
    usleep(KEY_TAKEN_POLL_MS * 1000);
  }
}

// Says what became of a key just stored: in use, waiting for the daemon's
// start, or not taken by the daemon that runs (a failure, with the fix).
int report_stored_key(const cli_options &options, const char *provider,
                      const std::string &path)
{
  std::string socket_storage;
  const char *socket_path = daemon_socket_path(options, &socket_storage);
  switch (daemon_takes_key(socket_path, provider)) {
    case key_taken::yes:
      printf("stored the key for %s; veltod uses it now\n", provider);
      return STATUS_OK;
    case key_taken::no_daemon:
      printf(
          "stored the key for %s in %s; veltod is not running and reads "
          "it when it starts\n",
          provider, path.c_str());
      return STATUS_OK;
    case key_taken::no:
      break;
  }
  fprintf(stderr,
          "velto: stored the key for %s in %s, but veltod has not picked it "
          "up: it reads another keys file or cannot take this one (its log "
          "says why). Start veltod with VELTOD_KEYS_FILE=%s, or mend the "
          "file and reload it: systemctl --user reload veltod (or kill -HUP "
          "its process)\n",
          provider, path.c_str(), path.c_str());
  return STATUS_FAILED;
}

int set_key(const cli_options &options, const char *provider,
            const std::string &path)
{
  std::string key;
  if (!read_key(provider, &key)) {
    fputs("velto: reading the key failed\n", stderr);
    return STATUS_FAILED;
  }
  if (key.empty()) return usage("the key is empty");
  if (has_control_chars(key)) return usage("the key holds a control character");
  std::string text;
  if (!read_keys_file(path, &text)) return failed("read", path);
  if (!write_keys_file(path, keys_text_with(text, provider, key)))
    return failed("write", path);
  return report_stored_key(options, provider, path);
}

int remove_key(const char *provider, const std::string &path)
{
  std::string text;
  if (!read_keys_file(path, &text)) return failed("read", path);
  bool found = false;
  const std::string rest = keys_text_without(text, provider, &found);
  if (!found) {
    fprintf(stderr, "velto: no key for %s in %s\n", provider, path.c_str());
    return STATUS_FAILED;
  }
  if (!write_keys_file(path, rest)) return failed("write", path);
  printf("removed the key for %s from %s\n", provider, path.c_str());
  return STATUS_OK;
}

// Providers only, never keys: "openai  keys file /path". A key given by the
// service manager's credentials directory (which only the daemon sees, when
// velto runs outside the service) is listed when velto can see it too.
int list_keys(const std::string &path)
{
  std::string text;
  if (!read_keys_file(path, &text)) return failed("read", path);
  const char *credentials = environment("CREDENTIALS_DIRECTORY");
  size_t listed = 0;
  for_each_line(text, [&](std::string_view line) {
    const std::string_view provider = keys_line_provider(line);
    if (provider.empty()) return;
    printf("%.*s\tkeys file %s\n", static_cast<int>(provider.size()),
           provider.data(), path.c_str());
    listed++;
  });
  DIR *folder = credentials != nullptr && credentials[0] != '\0'
                    ? opendir(credentials)
                    : nullptr;
  while (const dirent *entry = folder != nullptr ? readdir(folder) : nullptr) {
    if (find_provider(entry->d_name) == nullptr) continue;
    printf("%s\tcredential %s/%s (wins over the keys file)\n", entry->d_name,
           credentials, entry->d_name);
    listed++;
  }
  if (folder != nullptr) closedir(folder);
  // Said on standard error: a script reading the list gets none.
  if (listed == 0)
    fprintf(stderr,
            "velto: no keys in %s ('velto keys set PROVIDER' stores one)\n",
            path.c_str());
  return STATUS_OK;
}

// A built-in row, or one of the running daemon's providers file.
bool is_known_row(const cli_options &options, const char *provider)
{
  if (find_provider(provider) != nullptr) return true;
  std::string socket_storage;
  const char *socket_path = daemon_socket_path(options, &socket_storage);
  if (socket_path != nullptr) (void)ask_daemon_keys(socket_path);
  return find_provider(provider) != nullptr;
}

}  // namespace

bool keys_file_has_key(std::string_view provider,
                       const char *(*lookup)(const char *name))
{
  const std::string path = keys_file_location(lookup);
  std::string text;
  if (path.empty() || !read_keys_file(path, &text)) return false;
  bool found = false;
  for_each_line(text, [&](std::string_view line) {
    if (keys_line_provider(line) == provider) found = true;
  });
  return found;
}

int run_keys_command(const cli_options &options, int argc, char **argv)
{
  argc--;
  argv++;
  if (argc < 1) return usage("keys needs set, list or remove");
  const std::string path = keys_file_location(environment);
  if (path.empty())
    return usage("HOME is not set: set VELTOD_KEYS_FILE or XDG_CONFIG_HOME");
  const std::string_view action = argv[0];
  if (action == "list") {
    if (argc != 1) return usage("keys list takes no provider");
    return list_keys(path);
  }
  if (action != "set" && action != "remove")
    return usage("keys needs set, list or remove");
  if (argc != 2) return usage("keys set and keys remove name one provider");
  const char *provider = argv[1];
  if (!is_known_row(options, provider)) {
    fprintf(stderr, "velto: unknown provider '%s' (known: ", provider);
    print_provider_names(stderr);
    fputs(")\n", stderr);
    return STATUS_USAGE;
  }
  return action == "set" ? set_key(options, provider, path)
                         : remove_key(provider, path);
}
