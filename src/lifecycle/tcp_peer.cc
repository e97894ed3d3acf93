// The owner of a loopback TCP peer's socket, from the kernel. The peer's
// socket is the one whose own address is the connection's remote address
// and whose remote address is ours: inet_diag finds it by that pair.
#include "lifecycle/tcp_peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// The netlink socket kept for the daemon's life (-1 until the first
// lookup), and the number of the last question asked on it.
static struct {
  int fd = -1;
  uint32_t sequence = 0;
} diag;

namespace {

struct endpoint {
  int family = 0;
  unsigned char address[16] = {};  // network order; IPv4 in the first 4
  uint16_t port = 0;               // host order
};

bool endpoint_of(const sockaddr_storage &address, endpoint *out)
{
  out->family = address.ss_family;
  if (address.ss_family == AF_INET) {
    const auto *v4 = reinterpret_cast<const sockaddr_in *>(&address);
    memcpy(out->address, &v4->sin_addr, 4);
    out->port = ntohs(v4->sin_port);
    return true;
  }
  if (address.ss_family == AF_INET6) {
    const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&address);
    memcpy(out->address, &v6->sin6_addr, 16);
    out->port = ntohs(v6->sin6_port);
    return true;
  }
  return false;
}

bool ends_of(int fd, endpoint *local, endpoint *remote)
{
  sockaddr_storage address{};
  socklen_t len = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &len) != 0 ||
      !endpoint_of(address, local))
    return false;
  len = sizeof address;
  return getpeername(fd, reinterpret_cast<sockaddr *>(&address), &len) == 0 &&
         endpoint_of(address, remote) && remote->family == local->family;
}

// Asks inet_diag for the socket whose source is the peer and whose
// destination is us.
bool diag_uid(const endpoint &local, const endpoint &remote, uid_t *uid)
{
  if (diag.fd < 0) {
    diag.fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag.fd < 0) return false;
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = ++diag.sequence;
  message.request.sdiag_family = static_cast<__u8>(local.family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  inet_diag_sockid &id = message.request.id;
  id.idiag_sport = htons(remote.port);
  id.idiag_dport = htons(local.port);
  memcpy(id.idiag_src, remote.address, sizeof id.idiag_src);
  memcpy(id.idiag_dst, local.address, sizeof id.idiag_dst);
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(diag.fd, &message, sizeof message, 0,
             reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0)
    return false;
  // The kernel answers before sendto returns; an answer to an earlier
  // question (one whose reading failed) is passed over.
  alignas(nlmsghdr) char answer[8192];
  for (;;) {
    ssize_t len = recv(diag.fd, answer, sizeof answer, MSG_DONTWAIT);
    if (len < 0 && errno == EINTR) continue;
    if (len <= 0) return false;
    for (auto *header = reinterpret_cast<nlmsghdr *>(answer);
         NLMSG_OK(header, static_cast<unsigned>(len));
         header = NLMSG_NEXT(header, len)) {
      if (header->nlmsg_seq != diag.sequence) continue;
      // NLMSG_ERROR: no such socket, or the question was refused.
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return false;
      // NLMSG_DATA: the payload follows the aligned header.
      inet_diag_msg found;
      memcpy(&found, reinterpret_cast<const char *>(header) + NLMSG_HDRLEN,
             sizeof found);
      *uid = found.idiag_uid;
      return true;
    }
  }
}

// The address as /proc/net/tcp{,6} writes it: each 32-bit word in host
// order, as hex.
void proc_address(const endpoint &end, char *out, size_t size)
{
  const size_t words = end.family == AF_INET ? 1 : 4;
  size_t used = 0;
  for (size_t i = 0; i < words; i++) {
    uint32_t word;
    memcpy(&word, end.address + 4 * i, 4);
    used += static_cast<size_t>(
        snprintf(out + used, size - used, "%08X", static_cast<unsigned>(word)));
  }
  snprintf(out + used, size - used, ":%04X", end.port);
}

// The line of /proc/net/tcp{,6} whose local end is the peer and whose
// remote end is us.
bool proc_uid(const endpoint &local, const endpoint &remote, uid_t *uid)
{
  FILE *table =
      fopen(local.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", "re");
  if (table == nullptr) return false;
  char wanted_local[48];
  char wanted_remote[48];
  proc_address(remote, wanted_local, sizeof wanted_local);
  proc_address(local, wanted_remote, sizeof wanted_remote);
  char line[512];
  bool found = false;
  while (!found && fgets(line, sizeof line, table) != nullptr) {
    char line_local[64];
    char line_remote[64];
    unsigned long owner = 0;
    // sl local rem st tx:rx tr:when retrnsmt uid
    if (sscanf(line, "%*s %63s %63s %*s %*s %*s %*s %lu", line_local,
               line_remote, &owner) != 3)
      continue;
    if (strcmp(line_local, wanted_local) == 0 &&
        strcmp(line_remote, wanted_remote) == 0) {
      *uid = static_cast<uid_t>(owner);
      found = true;
    }
  }
  fclose(table);
  return found;
}

}  // namespace

bool loopback_peer_uid(int fd, uid_t *uid)
{
  endpoint local;
  endpoint remote;
  if (!ends_of(fd, &local, &remote)) return false;
  return diag_uid(local, remote, uid) || proc_uid(local, remote, uid);
}

bool peer_uid_by_sock_diag(int fd, uid_t *uid)
{
  endpoint local;
  endpoint remote;
  return ends_of(fd, &local, &remote) && diag_uid(local, remote, uid);
}

bool peer_uid_by_proc_table(int fd, uid_t *uid)
{
  endpoint local;
  endpoint remote;
  return ends_of(fd, &local, &remote) && proc_uid(local, remote, uid);
}

void close_peer_lookup()
{
  if (diag.fd >= 0) close(diag.fd);
  diag.fd = -1;
}
