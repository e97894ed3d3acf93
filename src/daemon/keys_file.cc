// Reading the keys file and the credentials directory, and watching the
// file for changes. The file is refused as ssh refuses a key file that
// others could read: it must be a regular file of the daemon's user with no
// access for group or others.
#include "daemon/keys_file.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/byte_buffer.h"
#include "common/report.h"
#include "common/settings.h"
#include "daemon/checked_file.h"
#include "lifecycle/daemon_tables.h"
#include "loop/event_loop.h"
#include "providers/row_table.h"
#include "request/key_set.h"

// The file's whole state, in one place.
static struct {
  char path[PATH_MAX] = {};
  const char *credentials_directory = nullptr;
  int inotify_fd = -1;
  // The keys file's folder may not exist yet (a first run: the daemon starts
  // before "velto keys set" makes ~/.config/veltod). Its nearest existing
  // ancestor is watched then, for the next folder on the way down to appear;
  // each one that does moves the watch a step closer, and once the folder
  // itself is watched the keys are read at once, as the file may have come
  // with it. A watched folder that goes away moves the watch back up.
  struct {
    int wd = -1;  // the one watch, or -1
    bool is_keys_folder = false;
    char next_name[NAME_MAX + 1] = {};  // the folder awaited in an ancestor
  } watch;
} keys_file;

void configure_keys_file(env_lookup_fn lookup)
{
  const char *config = lookup("XDG_CONFIG_HOME");
  const char *home = lookup("HOME");
  int written = 0;
  if (settings.keys_file != nullptr) {
    written = snprintf(keys_file.path, sizeof keys_file.path, "%s",
                       settings.keys_file);
  } else if (config != nullptr && config[0] == '/') {
    // A relative XDG_CONFIG_HOME is to be ignored, as the base-directory
    // rules say.
    written = snprintf(keys_file.path, sizeof keys_file.path, "%s/veltod/keys",
                       config);
  } else {
    written = snprintf(keys_file.path, sizeof keys_file.path,
                       "%s/.config/veltod/keys", home != nullptr ? home : "");
  }
  if (written < 0 || static_cast<size_t>(written) >= sizeof keys_file.path)
    keys_file.path[0] = '\0';
  const char *credentials = lookup("CREDENTIALS_DIRECTORY");
  keys_file.credentials_directory =
      credentials != nullptr && credentials[0] != '\0' ? credentials : nullptr;
}

const char *keys_file_path() { return keys_file.path; }

namespace {

bool read_keys_file(key_set *keys, char *why, size_t why_size)
{
  if (keys_file.path[0] == '\0') return true;
  byte_buffer bytes;
  switch (read_checked_file(keys_file.path, true, MAX_KEYS_FILE_BYTES, &bytes,
                            why, why_size)) {
    case read_outcome::missing:
      return true;
    case read_outcome::refused:
      return false;
    case read_outcome::read:
      break;
  }
  keys_text_error error;
  if (!parse_keys_text(bytes.text(), bytes.size(), keys, &error)) {
    snprintf(why, why_size, "%s, line %d: %s", keys_file.path, error.line,
             error.why);
    return false;
  }
  return true;
}

// Each row's credential file, when there is one, replaces the file's key.
bool read_credentials(key_set *keys, char *why, size_t why_size)
{
  if (keys_file.credentials_directory == nullptr) return true;
  for (size_t i = 0; i < row_count(); i++) {
    const provider_entry *row = row_at(i);
    char path[PATH_MAX];
    const int written = snprintf(path, sizeof path, "%s/%s",
                                 keys_file.credentials_directory, row->name);
    if (written < 0 || static_cast<size_t>(written) >= sizeof path) continue;
    byte_buffer bytes;
    const read_outcome outcome = read_checked_file(
        path, false, MAX_KEYS_FILE_BYTES, &bytes, why, why_size);
    if (outcome == read_outcome::missing) continue;
    if (outcome == read_outcome::refused) return false;
    bool out_of_memory = false;
    owned_text key(
        credential_text_key(bytes.text(), bytes.size(), &out_of_memory));
    if (key == nullptr) {
      snprintf(why, why_size, "%s: %s", path,
               out_of_memory ? "out of memory"
                             : "empty, or holds a control character");
      return false;
    }
    set_row_key(keys, row, std::move(key), key_origin::credentials);
  }
  return true;
}

}  // namespace

bool load_daemon_keys(char *why, size_t why_size)
{
  key_set keys;
  if (!read_keys_file(&keys, why, why_size) ||
      !read_credentials(&keys, why, why_size))
    return false;
  daemon_keys = std::move(keys);
  return true;
}

bool reload_daemon_keys()
{
  char why[PATH_MAX + 128];
  if (load_daemon_keys(why, sizeof why)) return true;
  char text[sizeof why + 64];
  snprintf(text, sizeof text, "veltod: keys file refused, keys kept: %s\n",
           why);
  // The syslog form goes without the program's name and the newline.
  char syslog_text[sizeof text];
  snprintf(syslog_text, sizeof syslog_text, "keys file refused, keys kept: %s",
           why);
  report_lifecycle(LOG_WARNING, text, syslog_text);
  return false;
}

namespace {

// The name the watched folder's events must carry to concern the file.
const char *keys_file_name()
{
  const char *slash = strrchr(keys_file.path, '/');
  return slash != nullptr ? slash + 1 : keys_file.path;
}

// The keys file's folder ("." for a relative path without one).
void keys_folder(char *out)
{
  const char *slash = strrchr(keys_file.path, '/');
  if (slash == nullptr)
    snprintf(out, PATH_MAX, ".");
  else
    snprintf(
        out, PATH_MAX, "%.*s",
        static_cast<int>(slash == keys_file.path ? 1 : slash - keys_file.path),
        keys_file.path);
}

// path's parent, in place: "/a/b" gives "/a", "/a" gives "/", "a" gives ".".
void to_parent(char *path)
{
  char *end = path + strlen(path);
  while (end > path && end[-1] != '/') end--;
  while (end > path + 1 && end[-1] == '/') end--;
  if (end == path) {
    snprintf(path, PATH_MAX, ".");
    return;
  }
  *end = '\0';
}

bool is_folder(const char *path)
{
  struct stat info {};
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// The folder after ancestor on the way to folder, as a path of its own;
// its last component goes to keys_file.watch.next_name.
void next_folder(const char *folder, const char *ancestor, char *out)
{
  size_t start = strcmp(ancestor, ".") == 0 ? 0 : strlen(ancestor);
  while (folder[start] == '/') start++;
  const size_t end = start + strcspn(folder + start, "/");
  snprintf(keys_file.watch.next_name, sizeof keys_file.watch.next_name, "%.*s",
           static_cast<int>(end - start), folder + start);
  snprintf(out, PATH_MAX, "%.*s", static_cast<int>(end), folder);
}

// What each kind of watched folder reports: the keys file written in place,
// replaced by a rename, or removed (editors and "velto keys" replace the
// file, so the folder is what is watched; a file's creation is left out, as
// its close after writing follows); in an ancestor, a folder made or moved
// in. Both report their own removal or move.
constexpr uint32_t KEYS_FOLDER_EVENTS =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB;
constexpr uint32_t ANCESTOR_EVENTS = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;
constexpr uint32_t SELF_EVENTS = IN_DELETE_SELF | IN_MOVE_SELF;

void reload_after_change()
{
  if (reload_daemon_keys())
    report_lifecycle(LOG_INFO, "veltod: keys file changed: keys read again\n",
                     "keys file changed: keys read again");
}

// Puts the watch on the nearest existing folder on the way to the keys
// folder. A folder made between the look and the watch is looked for again
// once the watch is in place, so none goes unseen. False (errno set) when
// inotify refuses a folder.
bool arm_watch()
{
  if (keys_file.watch.wd >= 0)
    inotify_rm_watch(keys_file.inotify_fd, keys_file.watch.wd);
  keys_file.watch.wd = -1;
  char folder[PATH_MAX];
  keys_folder(folder);
  char path[PATH_MAX];
  snprintf(path, sizeof path, "%s", folder);
  for (;;) {
    while (!is_folder(path) && strcmp(path, ".") != 0 && strcmp(path, "/") != 0)
      to_parent(path);
    const bool is_keys_folder = strcmp(path, folder) == 0;
    const int wd = inotify_add_watch(
        keys_file.inotify_fd, path,
        (is_keys_folder ? KEYS_FOLDER_EVENTS : ANCESTOR_EVENTS) | SELF_EVENTS);
    if (wd < 0 && (errno == ENOENT || errno == ENOTDIR) &&
        strcmp(path, ".") != 0 && strcmp(path, "/") != 0) {
      to_parent(path);  // gone meanwhile: one step further up
      continue;
    }
    if (wd < 0) return false;
    keys_file.watch.wd = wd;
    keys_file.watch.is_keys_folder = is_keys_folder;
    if (is_keys_folder) return true;
    char next[PATH_MAX];
    next_folder(folder, path, next);
    // The next folder came before the watch: one step down at once.
    if (!is_folder(next)) return true;
    inotify_rm_watch(keys_file.inotify_fd, wd);
    keys_file.watch.wd = -1;
    snprintf(path, sizeof path, "%s", folder);
  }
}

// Moves the watch after a folder on the way appeared or a watched one went;
// reading the keys when it reaches their folder.
void move_watch()
{
  const bool was_keys_folder = keys_file.watch.is_keys_folder;
  if (!arm_watch()) {
    report_errno(LOG_WARNING, "inotify");
    return;
  }
  if (keys_file.watch.is_keys_folder && !was_keys_folder) reload_after_change();
}

void on_keys_folder_event(void *, uint32_t)
{
  // Room for a burst of events; each names a file in the folder.
  alignas(inotify_event) char events[4096];
  bool concerns_keys = false;
  bool moves_watch = false;
  for (;;) {
    const ssize_t count = read(keys_file.inotify_fd, events, sizeof events);
    if (count <= 0) break;
    for (ssize_t at = 0; at < count;) {
      const auto *event = reinterpret_cast<const inotify_event *>(events + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      // Events of a watch moved since are stale.
      if (event->wd != keys_file.watch.wd) continue;
      if ((event->mask & (SELF_EVENTS | IN_IGNORED)) != 0) {
        moves_watch = true;
        continue;
      }
      if (event->len == 0) continue;
      if (keys_file.watch.is_keys_folder &&
          strcmp(event->name, keys_file_name()) == 0)
        concerns_keys = true;
      if (!keys_file.watch.is_keys_folder &&
          strcmp(event->name, keys_file.watch.next_name) == 0)
        moves_watch = true;
    }
  }
  if (moves_watch) move_watch();
  if (concerns_keys) reload_after_change();
}

}  // namespace

bool watch_keys_file()
{
  if (keys_file.path[0] == '\0') return true;
  keys_file.inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (keys_file.inotify_fd < 0) return false;
  if (!arm_watch() || !watch_descriptor(keys_file.inotify_fd, EPOLLIN,
                                        on_keys_folder_event, nullptr)) {
    close(keys_file.inotify_fd);
    keys_file.inotify_fd = -1;
    return false;
  }
  return true;
}

void stop_watching_keys_file()
{
  if (keys_file.inotify_fd < 0) return;
  forget_descriptor(keys_file.inotify_fd);
  close(keys_file.inotify_fd);
  keys_file.inotify_fd = -1;
  keys_file.watch.wd = -1;
}
