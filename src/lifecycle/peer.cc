// Peer credentials of client sockets and the login names they map to.
#include "lifecycle/peer.h"

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The one login name remembered: clients are nearly always the daemon's own
// user.
static struct {
  uid_t uid = static_cast<uid_t>(-1);
  char *name = nullptr;
} cached;

peer_identity peer_of(int fd)
{
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) < 0)
    return {static_cast<uid_t>(-1), 0};
  return {credentials.uid, credentials.pid};
}

bool sender_of(msghdr *message, peer_identity *sender)
{
  for (cmsghdr *part = CMSG_FIRSTHDR(message); part != nullptr;
       part = CMSG_NXTHDR(message, part)) {
    if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_CREDENTIALS ||
        part->cmsg_len < CMSG_LEN(sizeof(ucred)))
      continue;
    ucred credentials{};
    memcpy(&credentials, CMSG_DATA(part), sizeof credentials);
    *sender = {credentials.uid, credentials.pid};
    return true;
  }
  return false;
}

char *process_executable(pid_t pid)
{
  if (pid <= 0) return nullptr;
  char link[32];
  snprintf(link, sizeof link, "/proc/%ld/exe", static_cast<long>(pid));
  char path[PATH_MAX];
  const ssize_t len = readlink(link, path, sizeof path);
  // A path that fills the buffer may have been cut.
  if (len <= 0 || static_cast<size_t>(len) >= sizeof path) return nullptr;
  return strndup(path, static_cast<size_t>(len));
}

bool peer_allowed(uid_t uid)
{
  // The daemon never changes its user: one system call for its whole life,
  // not one per client.
  static const uid_t own_uid = geteuid();
  return uid == own_uid || uid == 0;
}

const char *login_name(uid_t uid)
{
  if (cached.name != nullptr && uid == cached.uid) return cached.name;
  const passwd *entry = getpwuid(uid);
  if (entry == nullptr || entry->pw_name == nullptr) return nullptr;
  char *name = strdup(entry->pw_name);
  if (name == nullptr) return nullptr;
  free(cached.name);
  cached.name = name;
  cached.uid = uid;
  return cached.name;
}
