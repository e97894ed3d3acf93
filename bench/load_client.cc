// Load client for veltod's socket: keeps N connections busy, one request per
// connection (connect, send the frame, read the reply frame until the daemon
// closes), until a total count is done; then reports latency percentiles,
// throughput, errors and replies that differ from an expected payload, once
// for people and once as a single machine-readable line.
//
//   load_client --request FILE [--socket PATH] [--concurrency N] [--count N]
//               [--expect FILE] [--timeout-ms N]
//
// Exit status: 0 when every request got the expected reply, 1 when any
// failed or differed, 2 on a usage error.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "wire/frames.h"

static constexpr size_t READ_CHUNK = 65536;
static constexpr int MAX_EVENTS = 256;
// How often request deadlines are looked at, and how soon a connect that
// met a full backlog is tried again.
static constexpr int64_t DEADLINE_SCAN_US = 100000;
static constexpr int RETRY_WAIT_MS = 1;

struct options {
  std::string socket_path = default_socket_path();
  std::string request_file;
  std::string expect_file;
  long concurrency = 1;
  long count = 1000;
  long timeout_ms = 60000;
};

// One connection slot: at most one request in flight at a time.
struct slot {
  int fd = -1;
  bool is_busy = false;
  bool needs_retry = false;  // connect met a full backlog; try again
  size_t sent = 0;           // bytes of the request frame written
  std::string received;      // reply bytes so far (capacity kept for reuse)
  int64_t started_us = 0;    // before the first connect attempt
  int64_t replied_us = 0;  // when the reply frame's last byte came; 0: not yet
};

struct tally {
  std::vector<int64_t> latencies_us;  // every request that got a whole frame
  long ok = 0;
  long differing = 0;
  long connect_errors = 0;
  long io_errors = 0;
  long timeouts = 0;
  long no_reply = 0;   // closed before a whole frame
  long bad_frame = 0;  // bytes after the frame
};

struct run_state {
  const options *opts = nullptr;
  std::string frame;     // the request frame, shared by every slot
  std::string expected;  // expected reply payload
  bool has_expected = false;
  int epoll_fd = -1;
  std::vector<slot> slots;
  long started = 0;  // requests begun (first connect attempt made)
  long finished = 0;
  tally results;
};

static int64_t now_us()
{
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

static bool read_whole_file(const std::string &path, std::string *out)
{
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *out = text.str();
  return true;
}

static bool parse_long(const char *text, long min, long *out)
{
  char *end = nullptr;
  errno = 0;
  const long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < min) return false;
  *out = value;
  return true;
}

static void print_usage()
{
  fprintf(stderr,
          "usage: load_client --request FILE [--socket PATH] "
          "[--concurrency N] [--count N] [--expect FILE] [--timeout-ms N]\n");
}

static bool parse_options(int argc, char **argv, options *opts)
{
  for (int i = 1; i < argc; i++) {
    const std::string name = argv[i];
    if (i + 1 >= argc) {
      fprintf(stderr, "load_client: %s needs a value\n", name.c_str());
      return false;
    }
    const char *value = argv[++i];
    bool good = true;
    if (name == "--socket")
      opts->socket_path = value;
    else if (name == "--request")
      opts->request_file = value;
    else if (name == "--expect")
      opts->expect_file = value;
    else if (name == "--concurrency")
      good = parse_long(value, 1, &opts->concurrency);
    else if (name == "--count")
      good = parse_long(value, 1, &opts->count);
    else if (name == "--timeout-ms")
      good = parse_long(value, 1, &opts->timeout_ms);
    else {
      fprintf(stderr, "load_client: unknown option %s\n", name.c_str());
      return false;
    }
    if (!good) {
      fprintf(stderr, "load_client: bad value for %s: '%s'\n", name.c_str(),
              value);
      return false;
    }
  }
  if (opts->request_file.empty() || opts->socket_path.empty()) {
    fprintf(stderr, "load_client: --request (and a socket path) are needed\n");
    return false;
  }
  return true;
}

static void release_slot(run_state *run, slot *s)
{
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
  s->is_busy = false;
  s->needs_retry = false;
  run->finished++;
}

// Counts a request whose connection has ended (end of file or error) by
// what came before.
static void judge_reply(run_state *run, slot *s)
{
  tally &t = run->results;
  if (s->replied_us == 0) {
    t.no_reply++;
    return;
  }
  const auto *bytes =
      reinterpret_cast<const unsigned char *>(s->received.data());
  const size_t frame_len = FRAME_HEADER_SIZE + decode_frame_length(bytes);
  if (s->received.size() > frame_len) {
    t.bad_frame++;
    return;
  }
  t.latencies_us.push_back(s->replied_us - s->started_us);
  const std::string_view payload(s->received.data() + FRAME_HEADER_SIZE,
                                 frame_len - FRAME_HEADER_SIZE);
  if (run->has_expected && payload != run->expected) {
    // The first difference is shown once: it is usually all one needs.
    if (t.differing == 0)
      fprintf(stderr, "load_client: first differing reply: %.*s\n",
              static_cast<int>(std::min<size_t>(payload.size(), 400)),
              payload.data());
    t.differing++;
    return;
  }
  t.ok++;
}

// Writes what the socket takes of the rest of the frame; false on an error
// (a daemon that hung up early shows as EPIPE; its verdict comes from
// reading).
static bool send_more(run_state *run, slot *s)
{
  while (s->sent < run->frame.size()) {
    const ssize_t count = send(s->fd, run->frame.data() + s->sent,
                               run->frame.size() - s->sent, MSG_NOSIGNAL);
    if (count < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN;
    }
    s->sent += static_cast<size_t>(count);
  }
  return true;
}

static void watch_slot(run_state *run, slot *s, int op)
{
  epoll_event event{};
  event.events = EPOLLIN | (s->sent < run->frame.size() ? EPOLLOUT : 0u);
  event.data.u64 = static_cast<uint64_t>(s - run->slots.data());
  epoll_ctl(run->epoll_fd, op, s->fd, &event);
}

// Makes a connect attempt for s (a new request, or one whose connect met a
// full backlog).
static void try_connect(run_state *run, slot *s)
{
  const int fd = connect_to_daemon_nonblocking(run->opts->socket_path);
  if (fd < 0) {
    if (errno == EAGAIN) {
      s->needs_retry = true;
      return;
    }
    run->results.connect_errors++;
    release_slot(run, s);
    return;
  }
  s->fd = fd;
  s->needs_retry = false;
  if (!send_more(run, s)) {
    run->results.io_errors++;
    release_slot(run, s);
    return;
  }
  watch_slot(run, s, EPOLL_CTL_ADD);
}

static void start_request(run_state *run, slot *s)
{
  s->is_busy = true;
  s->sent = 0;
  s->received.clear();
  s->replied_us = 0;
  s->started_us = now_us();
  run->started++;
  try_connect(run, s);
}

// Reads everything available; on end of file the request is judged.
static void read_more(run_state *run, slot *s)
{
  static char buffer[READ_CHUNK];
  for (;;) {
    const ssize_t count = read(s->fd, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      // A reset after a whole reply is a close like any other.
      if (errno == ECONNRESET) break;
      run->results.io_errors++;
      release_slot(run, s);
      return;
    }
    if (count == 0) break;
    s->received.append(buffer, static_cast<size_t>(count));
    if (s->replied_us == 0 && s->received.size() >= FRAME_HEADER_SIZE) {
      const auto *bytes =
          reinterpret_cast<const unsigned char *>(s->received.data());
      if (s->received.size() >= FRAME_HEADER_SIZE + decode_frame_length(bytes))
        s->replied_us = now_us();
    }
  }
  judge_reply(run, s);
  release_slot(run, s);
}

static void on_slot_ready(run_state *run, slot *s, uint32_t events)
{
  if ((events & EPOLLOUT) != 0 && s->sent < run->frame.size()) {
    if (!send_more(run, s)) {
      // The daemon may have closed early; what it sent says why.
      read_more(run, s);
      return;
    }
    if (s->sent == run->frame.size()) watch_slot(run, s, EPOLL_CTL_MOD);
  }
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) read_more(run, s);
}

static void expire_overdue(run_state *run, int64_t now)
{
  const int64_t limit = int64_t{run->opts->timeout_ms} * 1000;
  for (slot &s : run->slots) {
    if (s.is_busy && now - s.started_us > limit) {
      run->results.timeouts++;
      release_slot(run, &s);
    }
  }
}

// Gives every idle slot a new request while requests remain.
static void refill(run_state *run)
{
  for (slot &s : run->slots) {
    if (s.needs_retry) try_connect(run, &s);
    if (!s.is_busy && run->started < run->opts->count) start_request(run, &s);
  }
}

static bool any_retry_pending(const run_state &run)
{
  return std::any_of(run.slots.begin(), run.slots.end(),
                     [](const slot &s) { return s.needs_retry; });
}

static void run_load(run_state *run)
{
  epoll_event events[MAX_EVENTS];
  int64_t next_scan = now_us() + DEADLINE_SCAN_US;
  refill(run);
  while (run->finished < run->opts->count) {
    const int wait_ms = any_retry_pending(*run) ? RETRY_WAIT_MS : 100;
    const int ready = epoll_wait(run->epoll_fd, events, MAX_EVENTS, wait_ms);
    for (int i = 0; i < ready; i++) {
      slot *s = &run->slots[events[i].data.u64];
      if (s->is_busy && s->fd >= 0) on_slot_ready(run, s, events[i].events);
    }
    const int64_t now = now_us();
    if (now >= next_scan) {
      expire_overdue(run, now);
      next_scan = now + DEADLINE_SCAN_US;
    }
    refill(run);
  }
}

// Nearest-rank percentile of sorted values; 0 when there are none.
static int64_t percentile(const std::vector<int64_t> &sorted, double fraction)
{
  if (sorted.empty()) return 0;
  auto rank = static_cast<size_t>(
      fraction * static_cast<double>(sorted.size()) + 0.999999);
  if (rank < 1) rank = 1;
  return sorted[std::min(rank, sorted.size()) - 1];
}

static void report(run_state *run, double elapsed_s)
{
  tally &t = run->results;
  std::sort(t.latencies_us.begin(), t.latencies_us.end());
  const long errors =
      t.connect_errors + t.io_errors + t.timeouts + t.no_reply + t.bad_frame;
  const double rps =
      elapsed_s > 0 ? static_cast<double>(run->finished) / elapsed_s : 0;
  const int64_t p50 = percentile(t.latencies_us, 0.50);
  const int64_t p90 = percentile(t.latencies_us, 0.90);
  const int64_t p99 = percentile(t.latencies_us, 0.99);
  const int64_t p999 = percentile(t.latencies_us, 0.999);
  const int64_t max = t.latencies_us.empty() ? 0 : t.latencies_us.back();

  printf("requests %ld at concurrency %ld: %ld ok, %ld errors, %ld differing\n",
         run->finished, run->opts->concurrency, t.ok, errors, t.differing);
  printf(
      "  errors: connect %ld, io %ld, timeout %ld, no reply %ld, bad frame "
      "%ld\n",
      t.connect_errors, t.io_errors, t.timeouts, t.no_reply, t.bad_frame);
  printf("  %.3f s, %.1f requests/s\n", elapsed_s, rps);
  printf("  latency (us): p50 %lld  p90 %lld  p99 %lld  p99.9 %lld  max %lld\n",
         static_cast<long long>(p50), static_cast<long long>(p90),
         static_cast<long long>(p99), static_cast<long long>(p999),
         static_cast<long long>(max));
  printf(
      "RESULT count=%ld concurrency=%ld ok=%ld errors=%ld differing=%ld "
      "connect_errors=%ld io_errors=%ld timeouts=%ld no_reply=%ld "
      "bad_frame=%ld elapsed_s=%.6f rps=%.1f p50_us=%lld p90_us=%lld "
      "p99_us=%lld p999_us=%lld max_us=%lld\n",
      run->finished, run->opts->concurrency, t.ok, errors, t.differing,
      t.connect_errors, t.io_errors, t.timeouts, t.no_reply, t.bad_frame,
      elapsed_s, rps, static_cast<long long>(p50), static_cast<long long>(p90),
      static_cast<long long>(p99), static_cast<long long>(p999),
      static_cast<long long>(max));
}

int main(int argc, char **argv)
{
  options opts;
  if (!parse_options(argc, argv, &opts)) {
    print_usage();
    return 2;
  }
  run_state run;
  run.opts = &opts;
  std::string payload;
  if (!read_whole_file(opts.request_file, &payload)) {
    fprintf(stderr, "load_client: cannot read %s\n", opts.request_file.c_str());
    return 2;
  }
  run.frame = encode_request_frame(payload);
  if (!opts.expect_file.empty()) {
    if (!read_whole_file(opts.expect_file, &run.expected)) {
      fprintf(stderr, "load_client: cannot read %s\n",
              opts.expect_file.c_str());
      return 2;
    }
    run.has_expected = true;
  }
  run.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (run.epoll_fd < 0) {
    perror("load_client: epoll_create1");
    return 2;
  }
  run.slots.resize(static_cast<size_t>(std::min(opts.concurrency, opts.count)));
  run.results.latencies_us.reserve(static_cast<size_t>(opts.count));

  const int64_t began = now_us();
  run_load(&run);
  const double elapsed_s = static_cast<double>(now_us() - began) / 1e6;
  close(run.epoll_fd);

  report(&run, elapsed_s);
  const tally &t = run.results;
  return t.ok == opts.count ? 0 : 1;
}
