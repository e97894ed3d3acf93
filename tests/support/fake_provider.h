// A real HTTP server standing in for the LLM providers, for integration tests:
// tests/support/fake_provider.js run by node. It speaks HTTPS (HTTP/2 or
// HTTP/1.1 by ALPN) with a certificate for localhost and 127.0.0.1 signed by
// a test CA, and plain HTTP for the two providers on the local machine; two
// more HTTPS ports show certificates a client must refuse.
// Tests script an answer per method and path, point veltod at the fake with
// daemon_env(), and read back what the daemon sent.
//
//   fake_provider fake;
//   ASSERT_TRUE(fake.start());
//   fake.script("POST", "/v1/chat/completions", {.body = R"({"choices":[]})"});
//   daemon_config config;
//   config.env = fake.daemon_env();
//   daemon_process daemon(config);
//   ... daemon.request(...) ...
//   std::vector<fake_request> seen = fake.requests();
//
// One fake may serve many daemons in turn; reset() forgets scripts and
// records. The test CA is made once per test binary (openssl CLI) and removed
// at exit.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct json_object;

using header_list = std::vector<std::pair<std::string, std::string>>;

// One piece of an answer sent in pieces.
struct fake_chunk {
  std::string body;   // bytes
  int delay_ms = 0;   // wait after the previous piece (or the headers)
  bool hold = false;  // then also wait for fake_provider::release()
};

// What the fake answers to one method and path (until scripted again).
struct fake_answer {
  int status = 200;
  header_list headers;  // sent in this order (Content-Length is added)
  std::string body;     // sent byte for byte (after encoding)
  // Every "{{request_body}}" in body becomes the request's body written as
  // the inside of a JSON string (so one script can answer each request with
  // its own content).
  bool echo = false;
  // "gzip", "deflate", "br" or "zstd" (the zstd CLI): body is compressed and
  // Content-Encoding set. Empty: sent as it is.
  std::string encoding;
  int delay_ms = 0;    // wait before answering
  bool never = false;  // never answer; the request stays open
  // No answer at all: once the request has arrived, its stream is reset
  // (HTTP/2) or its connection dropped (HTTP/1.1).
  bool reset = false;
  // No answer at all: once the request has arrived, its connection ends
  // with a GOAWAY (HTTP/2) saying the request's stream was never processed,
  // so it may be sent again; HTTP/1.1: the connection is dropped.
  bool goaway = false;
  // HTTP/1.1: a connection that reset or drop_after drops is reset (a TCP
  // RST) instead of closed.
  bool tcp_reset = false;
  // Answer as soon as the request's headers arrive, reading none of its
  // body, then reset the stream (HTTP/2) or drop the connection (HTTP/1.1).
  // The request is recorded at once, with an empty body.
  bool early = false;
  // >= 0: send the headers (Content-Length of the whole body) and this many
  // body bytes, then reset the stream (HTTP/2) or drop the connection
  // (HTTP/1.1). With chunks: this many pieces.
  long drop_after = -1;
  // Not empty: the body is these pieces in turn, as a stream (no
  // Content-Length; HTTP/1.1 chunked encoding or HTTP/2 DATA frames), with
  // Content-Type text/event-stream unless headers name one. body, echo and
  // encoding are then unused.
  std::vector<fake_chunk> chunks;
};

// One request as the fake received it.
struct fake_request {
  std::string method;
  std::string path;
  std::string http_version;  // "2.0" or "1.1"
  header_list headers;       // in the order received; HTTP/2 pseudo-headers
                             // (":method", ...) included, names lower case
  std::string body;          // bytes
  bool tls = false;          // came over the HTTPS port
  int connection = 0;        // same number: same TCP (TLS) connection
  bool answered = false;     // the whole answer was handed to the transport
  bool aborted = false;      // the connection or stream closed before that
  int chunks_sent = 0;       // pieces of a chunked answer written so far

  // Value of the first header named name (any letter case), or null.
  const std::string *header(std::string_view name) const;
};

class fake_provider {
 public:
  fake_provider() = default;
  ~fake_provider();  // stops node
  fake_provider(const fake_provider &) = delete;
  fake_provider &operator=(const fake_provider &) = delete;

  // Makes the test CA if needed and starts node; false (with a message on
  // standard error) when anything fails. hosts_each more HTTPS servers and
  // as many more plain ones answer as the first of each kind does, each a
  // host of its own (extra_https_ports(), extra_http_ports()).
  bool start(int hosts_each = 0);

  bool script(std::string_view method, std::string_view path,
              const fake_answer &answer);
  // Answers in turn: each request takes the next, and the last answers
  // every request after it ("503 twice, then 200").
  bool script_sequence(std::string_view method, std::string_view path,
                       const std::vector<fake_answer> &answers);
  // Forgets every script and record.
  bool reset();
  // Every request recorded so far, in arrival order (a request is recorded
  // once its body has arrived).
  std::vector<fake_request> requests();
  // Waits until at least count requests are recorded.
  bool wait_for_requests(size_t count, int timeout_ms);

  // One line of the control channel (see fake_provider.js) passed as it
  // stands, and the fake's answer line; empty when none came. For programs
  // that drive the fake from another language.
  std::string control(const std::string &line);

  // Ends every open connection as a server going away does: HTTP/2 with a
  // GOAWAY, HTTP/1.1 with a close.
  bool close_connections();

  // Lets the longest-waiting held piece go; when none waits yet, the next
  // one to reach its hold goes at once (a release is never lost to a race).
  bool release();
  // Waits until at least count held pieces wait for a release: the fake is
  // holding the rest of those answers back.
  bool wait_for_held(size_t count, int timeout_ms);

  int https_port() const { return https_port_; }
  int http_port() const { return http_port_; }
  // HTTPS ports answering as https_port() does, behind a certificate a
  // client must refuse: one the test CA signed for another host name, and
  // one for 127.0.0.1 that a CA the daemon does not trust signed.
  int misnamed_https_port() const { return misnamed_https_port_; }
  int untrusted_https_port() const { return untrusted_https_port_; }
  const std::vector<int> &extra_https_ports() const
  {
    return extra_https_ports_;
  }
  const std::vector<int> &extra_http_ports() const { return extra_http_ports_; }
  // Environment for daemon_config::env: SSL_CERT_FILE naming the test CA, and
  // every VELTOD_<NAME>_HOST at this fake ("127.0.0.1:<port>"): the HTTPS
  // port for the TLS rows, the plain port for "ollama" and "mlx"; NO_PROXY
  // "*" so that no proxy setting of the test's environment intervenes.
  header_list daemon_env() const;

  // PEM file of the CA that signed the fake's certificate.
  static std::string ca_file();
  // PEM file of another CA, which signed nothing the fake shows.
  static std::string untrusted_ca_file();

 private:
  // One control line and its answer: the parsed {"ok":true,...} (caller
  // releases it), or null.
  json_object *command(const std::string &line);
  bool simple_command(const std::string &line);
  bool read_line(std::string *line, int timeout_ms);
  void stop();

  pid_t pid_ = -1;
  int to_node_ = -1;
  int from_node_ = -1;
  std::string pending_;  // bytes read from node past the last line
  int https_port_ = 0;
  int http_port_ = 0;
  int misnamed_https_port_ = 0;
  int untrusted_https_port_ = 0;
  std::vector<int> extra_https_ports_;
  std::vector<int> extra_http_ports_;
};

// "VELTOD_<NAME>_HOST" for a provider row's name ("x" -> "VELTOD_X_HOST").
std::string host_variable(std::string_view provider);
