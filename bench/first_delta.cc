// Time from a provider's first event to the client's first delta frame,
// through the daemon. The provider (bench/stream_provider.js) writes the
// moment it sent its first event as that event's text; this client reads the
// first delta frame of a streamed chat and subtracts that moment from its own
// reading of the same monotonic clock. One request at a time, so each figure
// is the daemon's own delay, not a queue's.
//
//   first_delta --socket PATH --count N [--provider NAME]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/frame_client.h"

static constexpr int TIMEOUT_MS = 10000;

static long long monotonic_ns()
{
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// The provider's moment in a first delta frame {"delta":"<ns>"}, or -1.
static long long sent_at(const std::string &frame)
{
  static constexpr char PREFIX[] = "{\"delta\":\"";
  if (frame.rfind(PREFIX, 0) != 0) return -1;
  return strtoll(frame.c_str() + sizeof PREFIX - 1, nullptr, 10);
}

// One streamed chat: the delay of its first delta in nanoseconds, or -1.
static long long one_request(const std::string &socket,
                             const std::string &request)
{
  const int fd = connect_to_daemon(socket);
  if (fd < 0) return -1;
  long long delay = -1;
  std::string frame;
  if (write_all(fd, encode_request_frame(request)) &&
      read_reply_frame(fd, &frame, TIMEOUT_MS) == read_result::ok) {
    const long long now = monotonic_ns();
    const long long sent = sent_at(frame);
    if (sent > 0) delay = now - sent;
    // The rest of the stream, to the end.
    while (read_reply_frame(fd, &frame, TIMEOUT_MS) == read_result::ok) {
    }
  }
  close(fd);
  return delay;
}

static double percentile_us(const std::vector<long long> &sorted, double p)
{
  const size_t at =
      static_cast<size_t>(p * static_cast<double>(sorted.size() - 1));
  return static_cast<double>(sorted[at]) / 1000.0;
}

int main(int argc, char **argv)
{
  std::string socket = default_socket_path();
  std::string provider = "openai";
  int count = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--socket") == 0) socket = argv[i + 1];
    if (strcmp(argv[i], "--count") == 0) count = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--provider") == 0) provider = argv[i + 1];
  }
  const std::string request =
      "{\"provider\":\"" + provider + "\",\"messages\":[],\"stream\":true}";
  std::vector<long long> delays;
  int errors = 0;
  for (int i = 0; i < count; i++) {
    const long long delay = one_request(socket, request);
    if (delay < 0)
      errors++;
    else
      delays.push_back(delay);
  }
  if (delays.empty()) {
    fprintf(stderr, "first_delta: no streamed reply (%d errors)\n", errors);
    return 1;
  }
  std::sort(delays.begin(), delays.end());
  printf(
      "first delta after the provider's first event (us): p50 %.1f  p90 "
      "%.1f  p99 %.1f  max %.1f  (%zu requests, %d errors)\n",
      percentile_us(delays, 0.5), percentile_us(delays, 0.9),
      percentile_us(delays, 0.99), percentile_us(delays, 1.0), delays.size(),
      errors);
  printf("RESULT first_delta_p50_us=%.1f first_delta_p99_us=%.1f errors=%d\n",
         percentile_us(delays, 0.5), percentile_us(delays, 0.99), errors);
  return errors == 0 ? 0 : 1;
}
