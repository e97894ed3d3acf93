// The least a chat through libcurl can cost: a framed request taken on a
// Unix socket, one transfer on a multi handle driven through the
// socket-action callbacks from epoll and a timer descriptor, the answer
// written back as one frame. The request's payload is the provider body as
// it is; the answer goes back as the provider wrote it. Nothing is parsed,
// translated or checked: the difference to veltod is veltod's own work.
//
// The transfer options are veltod's, each set as seldom as it can be: one
// share handle (connections, names, TLS sessions), HTTP/2 multiplexing with
// PIPEWAIT, easy handles kept in a pool with the options every transfer
// shares, the URL parsed once into a URL handle, the body as POSTFIELDS with
// its size, the same header lines, NOSIGNAL, TCP keep-alive, no proxy looked
// up in the environment, an idle-connection cache as large as the
// concurrency.
//
//   engine_floor --socket PATH --url URL --cacert FILE [--http1.1]
//                [--connections N] [--token TOKEN]
//
// --http1.1 keeps the transfers to HTTP/1.1 over TLS; --connections is the
// idle-connection cache and the per-host limit (default 64). Runs until
// SIGINT or SIGTERM, then removes the socket file.
#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/frame_codec.h"

static constexpr int MAX_EVENTS = 256;
static constexpr size_t READ_CHUNK = 65536;
// veltod's upload buffer.
static constexpr long UPLOAD_BUFFER_BYTES = 16384;

// What an epoll event is about: the kind in the high half, a descriptor in
// the low.
enum class source : uint32_t { listener, timer, client, provider };

static uint64_t tag(source kind, int fd)
{
  return static_cast<uint64_t>(kind) << 32 | static_cast<uint32_t>(fd);
}

struct options {
  std::string socket_path;
  std::string url;
  std::string cacert;
  std::string token = "bench";
  bool is_http1 = false;
  long connections = 64;
};

// One accepted connection.
struct peer {
  unsigned char header[FRAME_HEADER_SIZE] = {};
  size_t header_len = 0;
  std::string payload;  // the request body, then kept for the next peer
  size_t payload_len = 0;
  size_t payload_got = 0;
  std::string answer;
  std::string reply;  // the frame being written
  size_t sent = 0;
  CURL *easy = nullptr;
  bool is_watched = false;  // registered with epoll
};

struct floor_state {
  int epoll_fd = -1;
  int timer_fd = -1;
  int listen_fd = -1;
  CURLM *multi = nullptr;
  CURLSH *share = nullptr;
  CURLU *url = nullptr;
  curl_slist *headers = nullptr;
  std::vector<CURL *> pool;
  std::vector<peer> peers;  // by descriptor
  // Provider sockets: the events epoll has for each (0: not registered),
  // and whether libcurl still wants it watched. A socket libcurl lets go
  // stays registered for the connection's next transfer.
  std::vector<uint32_t> registered;
  std::vector<bool> wanted;
  bool timeout_due = false;  // libcurl asked for an immediate timeout action
  options opts;
};

static floor_state state;
static volatile sig_atomic_t stop_requested = 0;

static void on_stop_signal(int) { stop_requested = 1; }

static void watch(int fd, source kind, uint32_t events, int op)
{
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag(kind, fd);
  epoll_ctl(state.epoll_fd, op, fd, &event);
}

// CURLMOPT_SOCKETFUNCTION: epoll is told only of a change.
static int on_socket(CURL *, curl_socket_t s, int what, void *, void *)
{
  const auto at = static_cast<size_t>(s);
  if (at >= state.registered.size()) {
    state.registered.resize(at * 2 + 1);
    state.wanted.resize(at * 2 + 1);
  }
  if (what == CURL_POLL_REMOVE) {
    state.wanted[at] = false;
    return 0;
  }
  state.wanted[at] = true;
  uint32_t events = EPOLLRDHUP;
  if (what & CURL_POLL_IN) events |= EPOLLIN;
  if (what & CURL_POLL_OUT) events |= EPOLLOUT;
  if (state.registered[at] == events) return 0;
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag(source::provider, s);
  // A socket libcurl closed left epoll with its descriptor.
  if (state.registered[at] == 0 ||
      epoll_ctl(state.epoll_fd, EPOLL_CTL_MOD, s, &event) != 0)
    epoll_ctl(state.epoll_fd, EPOLL_CTL_ADD, s, &event);
  state.registered[at] = events;
  return 0;
}

// CURLMOPT_TIMERFUNCTION: a zero wait is run after the event batch, without
// a trip through the timer.
static int on_timer(CURLM *, long timeout_ms, void *)
{
  itimerspec expiry{};
  if (timeout_ms == 0) {
    state.timeout_due = true;
    return 0;
  }
  if (timeout_ms > 0) {
    expiry.it_value.tv_sec = timeout_ms / 1000;
    expiry.it_value.tv_nsec = (timeout_ms % 1000) * 1000000;
  }
  timerfd_settime(state.timer_fd, 0, &expiry, nullptr);
  return 0;
}

static size_t on_data(char *data, size_t size, size_t count, void *user)
{
  static_cast<peer *>(user)->answer.append(data, size * count);
  return size * count;
}

// A new handle with every option the transfers share.
static CURL *new_handle()
{
  CURL *easy = curl_easy_init();
  if (easy == nullptr) return nullptr;
  curl_easy_setopt(easy, CURLOPT_SHARE, state.share);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   state.opts.is_http1
                       ? static_cast<long>(CURL_HTTP_VERSION_1_1)
                       : static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_PIPEWAIT, state.opts.is_http1 ? 0L : 1L);
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, UPLOAD_BUFFER_BYTES);
  curl_easy_setopt(easy, CURLOPT_CAINFO, state.opts.cacert.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy, CURLOPT_CURLU, state.url);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, state.headers);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  return easy;
}

static void close_peer(int fd)
{
  peer &p = state.peers[static_cast<size_t>(fd)];
  close(fd);
  p.header_len = 0;
  p.payload_len = p.payload_got = 0;
  p.answer.clear();
  p.reply.clear();
  p.sent = 0;
  p.easy = nullptr;
}

// Writes what the socket takes of the reply frame; closes once it is out.
static void send_reply(int fd)
{
  peer &p = state.peers[static_cast<size_t>(fd)];
  while (p.sent < p.reply.size()) {
    const ssize_t n = send(fd, p.reply.data() + p.sent, p.reply.size() - p.sent,
                           MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      watch(fd, source::client, EPOLLOUT | EPOLLONESHOT,
            p.is_watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD);
      p.is_watched = true;
      return;
    }
    if (n < 0) break;
    p.sent += static_cast<size_t>(n);
  }
  close_peer(fd);
}

static void start_transfer(int fd)
{
  peer &p = state.peers[static_cast<size_t>(fd)];
  CURL *easy = nullptr;
  if (!state.pool.empty()) {
    easy = state.pool.back();
    state.pool.pop_back();
  } else {
    easy = new_handle();
  }
  if (easy == nullptr) {
    close_peer(fd);
    return;
  }
  p.easy = easy;
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, p.payload.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(p.payload_len));
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &p);
  curl_easy_setopt(easy, CURLOPT_PRIVATE,
                   reinterpret_cast<void *>(static_cast<intptr_t>(fd)));
  curl_multi_add_handle(state.multi, easy);
}

// Reads the request frame, header and payload in one call where they fit.
static void read_request(int fd)
{
  peer &p = state.peers[static_cast<size_t>(fd)];
  for (;;) {
    if (p.header_len == FRAME_HEADER_SIZE && p.payload_got == p.payload_len)
      break;
    if (p.payload.size() < READ_CHUNK) p.payload.resize(READ_CHUNK);
    iovec parts[2];
    int count = 0;
    if (p.header_len < FRAME_HEADER_SIZE)
      parts[count++] = {p.header + p.header_len,
                        FRAME_HEADER_SIZE - p.header_len};
    const size_t room = p.header_len < FRAME_HEADER_SIZE
                            ? p.payload.size()
                            : p.payload_len - p.payload_got;
    parts[count++] = {p.payload.data() + p.payload_got, room};
    const ssize_t n = readv(fd, parts, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      watch(fd, source::client, EPOLLIN | EPOLLONESHOT,
            p.is_watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD);
      p.is_watched = true;
      return;
    }
    if (n <= 0) {
      close_peer(fd);
      return;
    }
    size_t got = static_cast<size_t>(n);
    if (p.header_len < FRAME_HEADER_SIZE) {
      const size_t to_header = got < FRAME_HEADER_SIZE - p.header_len
                                   ? got
                                   : FRAME_HEADER_SIZE - p.header_len;
      p.header_len += to_header;
      got -= to_header;
      if (p.header_len == FRAME_HEADER_SIZE) {
        p.payload_len = decode_frame_length(p.header);
        if (p.payload.size() < p.payload_len) p.payload.resize(p.payload_len);
      }
    }
    p.payload_got += got;
  }
  start_transfer(fd);
}

static void accept_peer()
{
  const int fd =
      accept4(state.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  if (static_cast<size_t>(fd) >= state.peers.size())
    state.peers.resize(static_cast<size_t>(fd) * 2 + 1);
  // The frame is usually there already; epoll is asked only when it is not.
  state.peers[static_cast<size_t>(fd)].is_watched = false;
  read_request(fd);
}

// Finished transfers: each answer goes back as one frame.
static void reap_transfers()
{
  int left = 0;
  while (CURLMsg *msg = curl_multi_info_read(state.multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL *easy = msg->easy_handle;
    const CURLcode result = msg->data.result;
    void *data = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &data);
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(data));
    curl_multi_remove_handle(state.multi, easy);
    state.pool.push_back(easy);
    peer &p = state.peers[static_cast<size_t>(fd)];
    p.easy = nullptr;
    if (result != CURLE_OK) p.answer = curl_easy_strerror(result);
    p.reply.resize(FRAME_HEADER_SIZE);
    encode_frame_length(static_cast<uint32_t>(p.answer.size()),
                        reinterpret_cast<unsigned char *>(p.reply.data()));
    p.reply += p.answer;
    send_reply(fd);
  }
}

static int listen_on(const std::string &path)
{
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.data(), path.size());
  unlink(path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 ||
      bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) <
          0 ||
      listen(fd, SOMAXCONN) < 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

static bool parse_options(int argc, char **argv, options *opts)
{
  for (int i = 1; i < argc; i++) {
    const std::string name = argv[i];
    if (name == "--http1.1") {
      opts->is_http1 = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char *value = argv[++i];
    if (name == "--socket")
      opts->socket_path = value;
    else if (name == "--url")
      opts->url = value;
    else if (name == "--cacert")
      opts->cacert = value;
    else if (name == "--token")
      opts->token = value;
    else if (name == "--connections")
      opts->connections = strtol(value, nullptr, 10);
    else
      return false;
  }
  return !opts->socket_path.empty() && !opts->url.empty() &&
         opts->connections > 0;
}

static bool start_engine()
{
  if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) return false;
  state.share = curl_share_init();
  state.multi = curl_multi_init();
  state.url = curl_url();
  if (state.share == nullptr || state.multi == nullptr || state.url == nullptr)
    return false;
  curl_share_setopt(state.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(state.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(state.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (curl_url_set(state.url, CURLUPART_URL, state.opts.url.c_str(), 0) !=
      CURLUE_OK)
    return false;
  // veltod's lines: the encodings libcurl decodes, the credential, the type.
  const std::string auth = "Authorization: Bearer " + state.opts.token;
  state.headers =
      curl_slist_append(nullptr, "Accept-Encoding: deflate, gzip, br, zstd");
  state.headers = curl_slist_append(state.headers, auth.c_str());
  state.headers =
      curl_slist_append(state.headers, "Content-Type: application/json");
  curl_multi_setopt(state.multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(state.multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                    state.opts.connections);
  curl_multi_setopt(state.multi, CURLMOPT_MAXCONNECTS, state.opts.connections);
  curl_multi_setopt(state.multi, CURLMOPT_MAX_CONCURRENT_STREAMS, 4096L);
  curl_multi_setopt(state.multi, CURLMOPT_SOCKETFUNCTION, on_socket);
  curl_multi_setopt(state.multi, CURLMOPT_TIMERFUNCTION, on_timer);
  return true;
}

static void handle(const epoll_event &event)
{
  const auto kind = static_cast<source>(event.data.u64 >> 32);
  const int fd = static_cast<int>(event.data.u64 & 0xffffffffu);
  int running = 0;
  switch (kind) {
    case source::listener:
      accept_peer();
      break;
    case source::timer: {
      uint64_t expirations = 0;
      if (read(fd, &expirations, sizeof expirations) < 0) break;
      curl_multi_socket_action(state.multi, CURL_SOCKET_TIMEOUT, 0, &running);
      break;
    }
    case source::client:
      if (state.peers[static_cast<size_t>(fd)].reply.empty())
        read_request(fd);
      else
        send_reply(fd);
      break;
    case source::provider: {
      const auto at = static_cast<size_t>(fd);
      if (!state.wanted[at]) {
        // An idle connection's socket stirred (its server closed it, most
        // likely): libcurl finds out when it next looks at it.
        epoll_ctl(state.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        state.registered[at] = 0;
        break;
      }
      int bits = 0;
      if (event.events & EPOLLIN) bits |= CURL_CSELECT_IN;
      if (event.events & EPOLLOUT) bits |= CURL_CSELECT_OUT;
      if (event.events & (EPOLLERR | EPOLLHUP)) bits |= CURL_CSELECT_ERR;
      curl_multi_socket_action(state.multi, fd, bits, &running);
      break;
    }
  }
}

int main(int argc, char **argv)
{
  if (!parse_options(argc, argv, &state.opts)) {
    fprintf(stderr,
            "usage: engine_floor --socket PATH --url URL --cacert FILE "
            "[--http1.1] [--connections N] [--token TOKEN]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  state.peers.resize(1024);
  state.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  state.timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  state.listen_fd = listen_on(state.opts.socket_path);
  if (state.epoll_fd < 0 || state.timer_fd < 0 || state.listen_fd < 0 ||
      !start_engine()) {
    fprintf(stderr, "engine_floor: cannot start\n");
    return 1;
  }
  watch(state.listen_fd, source::listener, EPOLLIN, EPOLL_CTL_ADD);
  watch(state.timer_fd, source::timer, EPOLLIN, EPOLL_CTL_ADD);

  epoll_event events[MAX_EVENTS];
  while (stop_requested == 0) {
    const int ready = epoll_wait(state.epoll_fd, events, MAX_EVENTS,
                                 state.timeout_due ? 0 : -1);
    for (int i = 0; i < ready; i++) handle(events[i]);
    if (state.timeout_due) {
      state.timeout_due = false;
      int running = 0;
      curl_multi_socket_action(state.multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    reap_transfers();
  }
  for (CURL *easy : state.pool) curl_easy_cleanup(easy);
  curl_multi_cleanup(state.multi);
  curl_share_cleanup(state.share);
  curl_url_cleanup(state.url);
  curl_slist_free_all(state.headers);
  curl_global_cleanup();
  unlink(state.opts.socket_path.c_str());
  return 0;
}
