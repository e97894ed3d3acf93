// Who is at the other end of a loopback TCP connection: the kernel knows
// the user that owns each socket, the peer's included, since both ends live
// on this machine. Asked through NETLINK_SOCK_DIAG (inet_diag), or read
// from /proc/net/tcp and /proc/net/tcp6 where that is not available.
#pragma once

#include <sys/types.h>

// The owner of the peer's socket of the accepted TCP connection fd. False
// when neither the kernel's diagnostics nor /proc name one (the caller then
// refuses the client).
bool loopback_peer_uid(int fd, uid_t *uid);

// Each of the two ways alone: the kernel's socket diagnostics, and the
// /proc tables.
bool peer_uid_by_sock_diag(int fd, uid_t *uid);
bool peer_uid_by_proc_table(int fd, uid_t *uid);

// Closes the diagnostics socket kept for the lookups (at shutdown).
void close_peer_lookup();
