// Time from a provider's first event to the client's first delta frame,
// through the daemon. The provider (bench/stream_provider.js) writes the
// moment it sent its first event as that event's text; this client reads the
// first delta frame of a streamed chat and subtracts that moment from its own
// reading of the same monotonic clock. One request at a time, so each figure
// is the daemon's own delay, not a queue's.
//
// With --http it measures the same for a plain reverse proxy instead: an
// HTTP/1.1 POST to 127.0.0.1:PORT, and the first event's moment read from
// the event stream the proxy relays. With --direct it asks the provider
// itself over HTTPS, HTTP/2 on one kept-alive connection (libcurl, as the
// daemon does): what going direct costs, which the relays' figures are
// compared with.
//
//   first_delta --socket PATH --count N [--provider NAME]
//   first_delta --http PORT --count N
//   first_delta --direct PORT --cacert FILE --count N
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wire/frames.h"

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

// A TCP connection to 127.0.0.1:port, or -1.
static int connect_local(int port)
{
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) !=
      0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The provider's moment in the relayed event stream: the digits after the
// first "content":" once they are all there, or -1.
static long long sent_in_stream(const std::string &received)
{
  static constexpr char KEY[] = "\"content\":\"";
  const size_t at = received.find(KEY);
  if (at == std::string::npos) return -1;
  const size_t digits = at + sizeof KEY - 1;
  const size_t end = received.find('"', digits);
  if (end == std::string::npos) return -1;
  return strtoll(received.c_str() + digits, nullptr, 10);
}

// One streamed chat through a plain HTTP/1.1 proxy: the delay of its first
// event in nanoseconds, or -1.
static long long one_http_request(int port, const std::string &body)
{
  const int fd = connect_local(port);
  if (fd < 0) return -1;
  const std::string request =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\n"
      "Content-Type: application/json\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  long long delay = -1;
  std::string received;
  if (write_all(fd, request)) {
    char chunk[16384];
    pollfd ready{fd, POLLIN, 0};
    while (poll(&ready, 1, TIMEOUT_MS) == 1) {
      const ssize_t got = read(fd, chunk, sizeof chunk);
      if (got <= 0) break;
      const long long now = monotonic_ns();
      received.append(chunk, static_cast<size_t>(got));
      if (delay < 0) {
        const long long sent = sent_in_stream(received);
        if (sent > 0) delay = now - sent;
      }
    }
  }
  close(fd);
  return delay;
}

// What a direct request has received so far, and when its first event came.
struct direct_stream {
  std::string received;
  long long delay = -1;
};

static size_t on_direct_data(char *data, size_t size, size_t count,
                             void *stream_data)
{
  const long long now = monotonic_ns();
  auto *stream = static_cast<direct_stream *>(stream_data);
  stream->received.append(data, size * count);
  if (stream->delay < 0) {
    const long long sent = sent_in_stream(stream->received);
    if (sent > 0) stream->delay = now - sent;
  }
  return size * count;
}

// One streamed chat straight from the provider on easy's kept-alive
// connection: the delay of its first event in nanoseconds, or -1.
static long long one_direct_request(CURL *easy)
{
  direct_stream stream;
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &stream);
  if (curl_easy_perform(easy) != CURLE_OK) return -1;
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status == 200 ? stream.delay : -1;
}

// An easy handle set up for --direct: the same body the daemon sends.
static CURL *direct_handle(int port, const char *ca_file,
                           const std::string &body, curl_slist *headers)
{
  CURL *easy = curl_easy_init();
  if (easy == nullptr) return nullptr;
  const std::string url =
      "https://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_direct_data);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long{TIMEOUT_MS});
  return easy;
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
  int http_port = 0;
  int direct_port = 0;
  const char *ca_file = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--socket") == 0) socket = argv[i + 1];
    if (strcmp(argv[i], "--http") == 0) http_port = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--direct") == 0) direct_port = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--cacert") == 0) ca_file = argv[i + 1];
    if (strcmp(argv[i], "--count") == 0) count = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--provider") == 0) provider = argv[i + 1];
  }
  const std::string request =
      "{\"provider\":\"" + provider + "\",\"messages\":[],\"stream\":true}";
  // What the daemon would send the provider for that request.
  const std::string http_body =
      "{\"model\":\"gpt-5.2\",\"messages\":[],\"stream\":true}";
  curl_slist *headers = nullptr;
  CURL *direct = nullptr;
  if (direct_port > 0) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    direct = direct_handle(direct_port, ca_file, http_body, headers);
    if (headers == nullptr || direct == nullptr || ca_file == nullptr) {
      fprintf(stderr, "first_delta: --direct needs --cacert and libcurl\n");
      return 1;
    }
  }
  std::vector<long long> delays;
  int errors = 0;
  for (int i = 0; i < count; i++) {
    const long long delay = direct != nullptr ? one_direct_request(direct)
                            : http_port > 0
                                ? one_http_request(http_port, http_body)
                                : one_request(socket, request);
    if (delay < 0)
      errors++;
    else
      delays.push_back(delay);
  }
  curl_easy_cleanup(direct);
  curl_slist_free_all(headers);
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
