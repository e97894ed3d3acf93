#include "support/http_client.h"

#include <arpa/inet.h>
#include <http_parser.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace {

struct parse_state {
  http_response *response = nullptr;
  std::string field;
  bool in_value = false;
  bool complete = false;
};

int on_field(http_parser *parser, const char *at, size_t len)
{
  auto *state = static_cast<parse_state *>(parser->data);
  if (state->in_value) {
    state->field.clear();
    state->in_value = false;
  }
  for (size_t i = 0; i < len; i++)
    state->field +=
        static_cast<char>(tolower(static_cast<unsigned char>(at[i])));
  return 0;
}

int on_value(http_parser *parser, const char *at, size_t len)
{
  auto *state = static_cast<parse_state *>(parser->data);
  if (!state->in_value) {
    state->response->headers.emplace_back(state->field, "");
    state->in_value = true;
  }
  state->response->headers.back().second.append(at, len);
  return 0;
}

int on_body(http_parser *parser, const char *at, size_t len)
{
  static_cast<parse_state *>(parser->data)->response->body.append(at, len);
  return 0;
}

int on_complete(http_parser *parser)
{
  auto *state = static_cast<parse_state *>(parser->data);
  state->complete = true;
  state->response->status = static_cast<int>(parser->status_code);
  state->response->keep_alive = http_should_keep_alive(parser) != 0;
  http_parser_pause(parser, 1);
  return 0;
}

}  // namespace

const std::string *http_response::header(std::string_view name) const
{
  for (const auto &field : headers)
    if (field.first == name) return &field.second;
  return nullptr;
}

http_connection::~http_connection() { close(); }

void http_connection::close()
{
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
}

bool http_connection::open_unix(const std::string &path)
{
  close();
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  return connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) ==
         0;
}

bool http_connection::open_tcp(uint16_t port, bool ipv6)
{
  close();
  fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  if (ipv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    return connect(fd_, reinterpret_cast<sockaddr *>(&address),
                   sizeof address) == 0;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) ==
         0;
}

bool http_connection::send(std::string_view bytes)
{
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

static int head_only(http_parser *) { return 1; }

bool http_connection::read_response(http_response *response, int timeout_ms,
                                    bool is_head)
{
  *response = http_response{};
  http_parser parser;
  http_parser_init(&parser, HTTP_RESPONSE);
  parse_state state;
  state.response = response;
  parser.data = &state;
  http_parser_settings settings{};
  settings.on_header_field = on_field;
  settings.on_header_value = on_value;
  settings.on_body = on_body;
  settings.on_message_complete = on_complete;
  if (is_head) settings.on_headers_complete = head_only;
  std::string data = std::move(pending_);
  pending_.clear();
  for (;;) {
    if (!data.empty()) {
      const size_t taken =
          http_parser_execute(&parser, &settings, data.data(), data.size());
      if (state.complete) {
        pending_ = data.substr(taken);
        return true;
      }
      if (HTTP_PARSER_ERRNO(&parser) != HPE_OK) return false;
      data.clear();
    }
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) <= 0) return false;
    char buffer[65536];
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file ends a body that has no length.
      http_parser_execute(&parser, &settings, nullptr, 0);
      return state.complete;
    }
    data.assign(buffer, static_cast<size_t>(n));
  }
}

bool http_connection::closes_within(int timeout_ms)
{
  for (;;) {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

std::string http_get(std::string_view path, std::string_view extra_headers)
{
  std::string request = "GET ";
  request.append(path);
  request += " HTTP/1.1\r\nHost: localhost\r\n";
  request.append(extra_headers);
  request += "\r\n";
  return request;
}

std::string http_post(std::string_view path, std::string_view body,
                      std::string_view extra_headers)
{
  std::string request = "POST ";
  request.append(path);
  request +=
      " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request.append(extra_headers);
  request += "\r\n";
  request.append(body);
  return request;
}

std::vector<std::string> event_data(const std::string &body)
{
  std::vector<std::string> events;
  size_t at = 0;
  while (at < body.size()) {
    size_t end = body.find('\n', at);
    if (end == std::string::npos) end = body.size();
    const std::string line = body.substr(at, end - at);
    if (line.rfind("data: ", 0) == 0) events.push_back(line.substr(6));
    at = end + 1;
  }
  return events;
}
