// The ceiling for a reply that needs no upstream call: a bare Unix-socket
// server with veltod's framing and nothing else. Single-threaded epoll; each
// connection sends one frame, gets one fixed reply frame, and is closed.
//
//   echo_server --socket PATH [--reply FILE]
//
// The reply payload defaults to the daemon's built-in model list, so one
// expected file serves both. Runs until SIGINT or SIGTERM, then removes the
// socket file.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "wire/frames.h"

static constexpr int MAX_EVENTS = 256;
static constexpr char DEFAULT_REPLY[] = R"({"models":["zai-glm-4.6"]})";

static volatile sig_atomic_t stop_requested = 0;

// What the server knows of one accepted connection.
struct peer {
  unsigned char header[FRAME_HEADER_SIZE] = {};
  size_t header_len = 0;
  size_t payload_left = 0;  // payload bytes still to read (and drop)
  size_t sent = 0;          // reply bytes written
  bool is_replying = false;
};

struct server {
  int listen_fd = -1;
  int epoll_fd = -1;
  std::string reply_frame;
  std::vector<peer> peers;  // indexed by descriptor
};

static void on_stop_signal(int) { stop_requested = 1; }

static void drop_peer(server *srv, int fd)
{
  close(fd);
  srv->peers[static_cast<size_t>(fd)] = peer{};
}

// Writes what the socket takes of the reply; closes when it is all out.
static void send_reply(server *srv, int fd)
{
  peer &p = srv->peers[static_cast<size_t>(fd)];
  if (!p.is_replying) {
    p.is_replying = true;
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.fd = fd;
    epoll_ctl(srv->epoll_fd, EPOLL_CTL_MOD, fd, &event);
  }
  while (p.sent < srv->reply_frame.size()) {
    const ssize_t count = send(fd, srv->reply_frame.data() + p.sent,
                               srv->reply_frame.size() - p.sent, MSG_NOSIGNAL);
    if (count < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) drop_peer(srv, fd);
      return;
    }
    p.sent += static_cast<size_t>(count);
  }
  drop_peer(srv, fd);
}

// Reads the request frame (dropping its payload); answers once it is whole.
static void read_request(server *srv, int fd)
{
  peer &p = srv->peers[static_cast<size_t>(fd)];
  char buffer[65536];
  for (;;) {
    size_t wanted = p.header_len < FRAME_HEADER_SIZE
                        ? FRAME_HEADER_SIZE - p.header_len
                        : p.payload_left;
    if (wanted == 0) break;
    if (wanted > sizeof buffer) wanted = sizeof buffer;
    const ssize_t count = read(fd, buffer, wanted);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno == EAGAIN) return;
    if (count <= 0) {
      drop_peer(srv, fd);
      return;
    }
    const auto got = static_cast<size_t>(count);
    if (p.header_len < FRAME_HEADER_SIZE) {
      memcpy(p.header + p.header_len, buffer, got);
      p.header_len += got;
      if (p.header_len == FRAME_HEADER_SIZE)
        p.payload_left = decode_frame_length(p.header);
    } else {
      p.payload_left -= got;
    }
  }
  send_reply(srv, fd);
}

static void accept_peers(server *srv)
{
  for (;;) {
    const int fd =
        accept4(srv->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or a peer that went away: nothing to do
    if (static_cast<size_t>(fd) >= srv->peers.size())
      srv->peers.resize(static_cast<size_t>(fd) * 2 + 1);
    srv->peers[static_cast<size_t>(fd)] = peer{};
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    epoll_ctl(srv->epoll_fd, EPOLL_CTL_ADD, fd, &event);
  }
}

static int listen_on(const std::string &path)
{
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) {
    fprintf(stderr, "echo_server: socket path too long\n");
    return -1;
  }
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.data(), path.size());
  unlink(path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 ||
      bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) <
          0 ||
      listen(fd, SOMAXCONN) < 0) {
    perror("echo_server: listen");
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

static bool parse_options(int argc, char **argv, std::string *socket_path,
                          std::string *reply)
{
  *reply = DEFAULT_REPLY;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--socket") {
      *socket_path = argv[i + 1];
    } else if (name == "--reply") {
      std::ifstream in(argv[i + 1], std::ios::binary);
      if (!in) return false;
      std::ostringstream text;
      text << in.rdbuf();
      *reply = text.str();
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && !socket_path->empty();
}

int main(int argc, char **argv)
{
  std::string socket_path;
  std::string reply;
  if (!parse_options(argc, argv, &socket_path, &reply)) {
    fprintf(stderr, "usage: echo_server --socket PATH [--reply FILE]\n");
    return 2;
  }
  server srv;
  srv.reply_frame = encode_request_frame(reply);
  srv.peers.resize(1024);
  srv.listen_fd = listen_on(socket_path);
  srv.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (srv.listen_fd < 0 || srv.epoll_fd < 0) return 1;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = srv.listen_fd;
  epoll_ctl(srv.epoll_fd, EPOLL_CTL_ADD, srv.listen_fd, &event);

  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  epoll_event events[MAX_EVENTS];
  while (stop_requested == 0) {
    const int ready = epoll_wait(srv.epoll_fd, events, MAX_EVENTS, -1);
    for (int i = 0; i < ready; i++) {
      const int fd = events[i].data.fd;
      if (fd == srv.listen_fd)
        accept_peers(&srv);
      else if (srv.peers[static_cast<size_t>(fd)].is_replying)
        send_reply(&srv, fd);
      else
        read_request(&srv, fd);
    }
  }
  close(srv.epoll_fd);
  close(srv.listen_fd);
  unlink(socket_path.c_str());
  return 0;
}
