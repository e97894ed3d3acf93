// A small HTTP/1.1 client for the door's tests: raw bytes out (so that a
// test can send any request, well-formed or not), whole responses back,
// read with http_parser. Blocking, with timeouts.
//
//   http_connection conn;
//   ASSERT_TRUE(conn.open_unix(daemon.socket_path()));
//   ASSERT_TRUE(conn.send(http_post("/v1/chat/completions", body)));
//   http_response response;
//   ASSERT_TRUE(conn.read_response(&response));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct http_response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower
  std::string body;                                          // dechunked
  bool keep_alive = false;  // the response allows another request
  // Value of the first header named name (lower case), or null.
  const std::string *header(std::string_view name) const;
};

class http_connection {
 public:
  http_connection() = default;
  ~http_connection();
  http_connection(const http_connection &) = delete;
  http_connection &operator=(const http_connection &) = delete;

  bool open_unix(const std::string &path);
  bool open_tcp(uint16_t port, bool ipv6 = false);
  void close();
  int fd() const { return fd_; }

  bool send(std::string_view bytes);
  // Reads the next response; false when none came whole within timeout_ms.
  // A response to a HEAD request has no body: say so with is_head.
  bool read_response(http_response *response, int timeout_ms = 10000,
                     bool is_head = false);
  // True when the server closes (end of file or reset) within timeout_ms,
  // with nothing more than bytes already read.
  bool closes_within(int timeout_ms);

 private:
  int fd_ = -1;
  std::string pending_;  // read past the last response
};

// A request with Host and, for a body, Content-Length and a JSON type.
std::string http_get(std::string_view path,
                     std::string_view extra_headers = "");
std::string http_post(std::string_view path, std::string_view body,
                      std::string_view extra_headers = "");

// The events of an event-stream body: each "data:" value in order.
std::vector<std::string> event_data(const std::string &body);
