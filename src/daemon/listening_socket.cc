// The listening socket from its creation (or adoption) to listen, and the
// socket file's removal. Writes listen_fd and socket_path of common/state.h.
#include "daemon/listening_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/report.h"
#include "common/state.h"
#include "http/door_settings.h"

// sun_path holds 108 bytes; the last one always stays zero.
static constexpr size_t MAX_SOCKET_PATH_LEN =
    sizeof(sockaddr_un{}.sun_path) - 1;

// The first descriptor a service manager hands over.
static constexpr int ACTIVATED_FD = 3;

// Which listening sockets came from the service manager (their files are
// not ours): listen_fd, and http_listen_fd.
static struct {
  bool is_activated = false;
  bool is_http_activated = false;
} handed_over;

static bool socket_option_is(int fd, int option, int expected)
{
  int value = 0;
  socklen_t len = sizeof value;
  return getsockopt(fd, SOL_SOCKET, option, &value, &len) == 0 &&
         value == expected;
}

static bool is_listening_unix_stream(int fd)
{
  return socket_option_is(fd, SO_DOMAIN, AF_UNIX) &&
         socket_option_is(fd, SO_TYPE, SOCK_STREAM) &&
         socket_option_is(fd, SO_ACCEPTCONN, 1);
}

// LISTEN_PID names this process exactly (decimal digits only).
static bool names_this_process(const char *listen_pid)
{
  if (listen_pid == nullptr || *listen_pid == '\0') return false;
  if (strspn(listen_pid, "0123456789") != strlen(listen_pid)) return false;
  errno = 0;
  const long pid = strtol(listen_pid, nullptr, 10);
  return errno == 0 && pid == static_cast<long>(getpid());
}

// socket_path becomes the adopted socket's own path when it has one, so the
// lifecycle messages name where the daemon really listens.
static void take_path_of(int fd)
{
  sockaddr_un address{};
  socklen_t len = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &len) != 0)
    return;
  if (address.sun_family != AF_UNIX || address.sun_path[0] == '\0') return;
  // The address started zeroed, so bytes past the path are zero.
  const size_t path_len = strnlen(address.sun_path, sizeof address.sun_path);
  snprintf(socket_path, sizeof socket_path, "%.*s", static_cast<int>(path_len),
           address.sun_path);
}

// A listening TCP socket bound to a loopback address: the HTTP door's.
static bool is_listening_loopback_tcp(int fd)
{
  sockaddr_storage address{};
  socklen_t len = sizeof address;
  if (!socket_option_is(fd, SO_TYPE, SOCK_STREAM) ||
      !socket_option_is(fd, SO_ACCEPTCONN, 1) ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&address), &len) != 0)
    return false;
  if (address.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<sockaddr_in *>(&address)->sin_addr.s_addr) >>
            24) == 127;
  return address.ss_family == AF_INET6 &&
         IN6_IS_ADDR_LOOPBACK(
             &reinterpret_cast<sockaddr_in6 *>(&address)->sin6_addr);
}

static bool make_nonblocking_cloexec(int fd)
{
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
         fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

activation adopt_activated_socket()
{
  const char *fds = getenv("LISTEN_FDS");
  if (!names_this_process(getenv("LISTEN_PID")) || fds == nullptr ||
      (strcmp(fds, "1") != 0 && strcmp(fds, "2") != 0))
    return activation::none;
  const int count = fds[0] - '0';
  // Set for this process only: nothing it might start inherits them.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");

  int unix_fd = ACTIVATED_FD;
  if (count == 2) {
    // The two come in the order of the unit's ListenStream lines.
    int tcp_fd = ACTIVATED_FD + 1;
    if (is_listening_unix_stream(ACTIVATED_FD + 1)) {
      unix_fd = ACTIVATED_FD + 1;
      tcp_fd = ACTIVATED_FD;
    }
    if (!is_listening_loopback_tcp(tcp_fd) || !make_nonblocking_cloexec(tcp_fd))
      return activation::unusable_http;
    http_listen_fd = tcp_fd;
    handed_over.is_http_activated = true;
  }
  if (!is_listening_unix_stream(unix_fd) || !make_nonblocking_cloexec(unix_fd))
    return activation::unusable;
  listen_fd = unix_fd;
  handed_over.is_activated = true;
  take_path_of(listen_fd);
  return activation::adopted;
}

bool open_http_listener()
{
  if (handed_over.is_http_activated || !door_config.has_listener) return true;
  const sockaddr_storage &address = door_config.listen_address;
  const int fd =
      socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    report_errno(LOG_ERR, "socket (VELTOD_HTTP_LISTEN)");
    return false;
  }
  // A restart may bind the port again while the last one's connections
  // linger in TIME_WAIT.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (address.ss_family == AF_INET6)
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr *>(&address),
           door_config.listen_address_len) != 0) {
    report_errno(LOG_ERR, "bind (VELTOD_HTTP_LISTEN)");
    close(fd);
    return false;
  }
  if (listen(fd, SOMAXCONN) != 0) {
    report_errno(LOG_ERR, "listen (VELTOD_HTTP_LISTEN)");
    close(fd);
    return false;
  }
  http_listen_fd = fd;
  return true;
}

void http_listener_name(char *out, size_t size)
{
  out[0] = '\0';
  sockaddr_storage address{};
  socklen_t len = sizeof address;
  if (http_listen_fd < 0 ||
      getsockname(http_listen_fd, reinterpret_cast<sockaddr *>(&address),
                  &len) != 0)
    return;
  char host[INET6_ADDRSTRLEN] = "";
  unsigned port = 0;
  if (address.ss_family == AF_INET) {
    const auto *v4 = reinterpret_cast<const sockaddr_in *>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    port = ntohs(v4->sin_port);
    snprintf(out, size, "%s:%u", host, port);
  } else if (address.ss_family == AF_INET6) {
    const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    port = ntohs(v6->sin6_port);
    snprintf(out, size, "[%s]:%u", host, port);
  }
}

// A fatal start-up error ending in the socket path: what, then the path.
static void report_error_at_path(const char *what)
{
  char text[PATH_MESSAGE_SIZE];
  char syslog_text[PATH_MESSAGE_SIZE];
  snprintf(text, sizeof text, "Error: %s%s\n", what, socket_path);
  snprintf(syslog_text, sizeof syslog_text, "%s%s", what, socket_path);
  report_lifecycle(LOG_ERR, text, syslog_text);
}

// Only a socket file is ever replaced: anything else at the path (a regular
// file, a FIFO, a symbolic link, whatever it points to) is the user's, and the
// start is refused with the file left as it is.
static bool is_other_file_at_path()
{
  struct stat info {};
  if (lstat(socket_path, &info) != 0 || S_ISSOCK(info.st_mode)) return false;
  char text[PATH_MESSAGE_SIZE];
  char syslog_text[PATH_MESSAGE_SIZE];
  snprintf(text, sizeof text, "Error: %s exists and is not a socket\n",
           socket_path);
  snprintf(syslog_text, sizeof syslog_text, "%s exists and is not a socket",
           socket_path);
  report_lifecycle(LOG_ERR, text, syslog_text);
  return true;
}

// True when a daemon listens at address. The probe does not block: a full
// backlog (EAGAIN) is a listener too.
static bool is_daemon_listening(const sockaddr_un *address)
{
  const int probe =
      socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool answered =
      connect(probe, reinterpret_cast<const sockaddr *>(address),
              sizeof *address) == 0 ||
      errno == EAGAIN;
  close(probe);
  return answered;
}

// Binds under a umask that makes the socket file 0600 from its creation: in
// daemon mode the umask is 0, and the chmod that follows may fail.
static int bind_private(int fd, const sockaddr_un *address)
{
  const mode_t previous = umask(0177);
  const int result =
      bind(fd, reinterpret_cast<const sockaddr *>(address), sizeof *address);
  const int saved = errno;
  umask(previous);
  errno = saved;
  return result;
}

bool open_listening_socket()
{
  if (handed_over.is_activated) return true;
  listen_fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (listen_fd < 0) {
    report_errno(LOG_ERR, "socket");
    return false;
  }
  if (strlen(socket_path) > MAX_SOCKET_PATH_LEN) {
    report_error_at_path("socket path too long: ");
    close(listen_fd);
    return false;
  }

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, socket_path, strlen(socket_path));

  if (is_other_file_at_path()) {
    close(listen_fd);
    return false;
  }
  // Only a file nobody answers on is stale; a live daemon keeps its socket.
  if (is_daemon_listening(&address)) {
    report_error_at_path("veltod is already running on ");
    close(listen_fd);
    return false;
  }
  if (unlink(socket_path) < 0 && errno != ENOENT)
    report_errno(LOG_WARNING, "unlink (stale socket)");

  if (bind_private(listen_fd, &address) < 0) {
    report_errno(LOG_ERR, "bind");
    close(listen_fd);
    return false;
  }
  if (chmod(socket_path, 0600) < 0) report_errno(LOG_WARNING, "chmod");

  if (listen(listen_fd, SOMAXCONN) < 0) {
    report_errno(LOG_ERR, "listen");
    close(listen_fd);
    unlink(socket_path);
    return false;
  }
  return true;
}

void remove_socket_file()
{
  if (!handed_over.is_activated) unlink(socket_path);
}

bool is_socket_activated() { return handed_over.is_activated; }
