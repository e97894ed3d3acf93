// Who is at the other end of a client socket.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

// The peer's user and process, as the kernel recorded them when it
// connected (SO_PEERCRED: its effective user).
struct peer_identity {
  uid_t uid;  // the all-ones id (which no user has) when unknown
  pid_t pid;  // 0 when unknown
};
peer_identity peer_of(int fd);

// Room for the sender's credentials in a received message.
constexpr size_t SENDER_CONTROL_BYTES = CMSG_SPACE(sizeof(ucred));

// Who sent the bytes of message, when the kernel attached it (a socket with
// SO_PASSCRED, accepted from a listener that has it, gets the sending
// process's user and pid with every read): false when it did not.
bool sender_of(msghdr *message, peer_identity *sender);

// The path of the executable process pid runs (its /proc/<pid>/exe link),
// malloc'd; null when it cannot be read: no pid, the process has gone or
// belongs to another user, or memory runs out. Reading the link never waits
// on a disk.
char *process_executable(pid_t pid);

// Only the daemon's own user and root may use it: the socket file's mode is
// the first guard, this the second, for when the mode was widened.
bool peer_allowed(uid_t uid);

// The login name of uid, or null when it has none or memory runs out.
// Borrowed: valid until the next call. Looked up once per uid in a row, so
// a request pays for the password database only when a name is shown.
const char *login_name(uid_t uid);
