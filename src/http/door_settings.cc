// The door's settings.
#include "http/door_settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "providers/providers.h"
#include "providers/row_table.h"

// Replaced as a whole by read_door_settings once both settings have passed, so a refused start-up
// leaves the defaults here.
door_settings door_config;

// These pointers are also handed out through bad_name, which is why the names have static storage.
static constexpr const char *LISTEN_VARIABLE = "VELTOD_HTTP_LISTEN";
static constexpr const char *DEFAULT_PROVIDER_VARIABLE =
    "VELTOD_HTTP_DEFAULT_PROVIDER";

// Decimal digits only, 0 to 65535.
static bool parse_port(std::string_view text, in_port_t *port)
{
  // Five digits at most keep the sum within 99999, so it can't overflow before the range check
  // below.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  *port = htons(static_cast<uint16_t>(value));
  return true;
}

// Works on the caller's storage directly: *address is zeroed once the port has parsed and may be
// partly filled when false is returned. *len is set only on success.
bool parse_loopback_address(std::string_view text, sockaddr_storage *address,
                            socklen_t *len)
{
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon);
  in_port_t port = 0;
  if (!parse_port(text.substr(colon + 1), &port)) return false;
  char host_text[INET6_ADDRSTRLEN + 1];
  *address = {};
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    // inet_pton needs a terminated string, so the host is copied, and one that leaves no room for
    // the NUL is refused.
    if (host.size() >= sizeof host_text) return false;
    memcpy(host_text, host.data(), host.size());
    host_text[host.size()] = '\0';
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(address);
    if (inet_pton(AF_INET6, host_text, &v6->sin6_addr) != 1 ||
        !IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr))
      return false;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = port;
    *len = sizeof *v6;
    return true;
  }
  // An IPv6 address without brackets ends up here as well, and the IPv4 parse turns it down. So
  // does a name such as "localhost", as nothing is resolved.
  if (host.size() >= sizeof host_text) return false;
  memcpy(host_text, host.data(), host.size());
  host_text[host.size()] = '\0';
  auto *v4 = reinterpret_cast<sockaddr_in *>(address);
  // inet_pton takes the dotted quad only: no shortened or octal forms.
  if (inet_pton(AF_INET, host_text, &v4->sin_addr) != 1 ||
      (ntohl(v4->sin_addr.s_addr) >> 24) != 127)
    return false;
  v4->sin_family = AF_INET;
  v4->sin_port = port;
  *len = sizeof *v4;
  return true;
}

// Collects into a local copy and assigns door_config only at the end. An unset variable keeps its
// default, while a listen address set to an empty text is refused for want of a colon.
bool read_door_settings(env_lookup_fn lookup, const char **bad_name,
                        const char **bad_value)
{
  door_settings read;
  const char *listen = lookup(LISTEN_VARIABLE);
  if (listen != nullptr) {
    if (!parse_loopback_address(listen, &read.listen_address,
                                &read.listen_address_len)) {
      *bad_name = LISTEN_VARIABLE;
      *bad_value = listen;
      return false;
    }
    read.has_listener = true;
  }
  const char *row_name = lookup(DEFAULT_PROVIDER_VARIABLE);
  if (row_name != nullptr) {
    // The pointer is kept, not a copy, so the text from lookup has to stay valid as long as
    // door_config is used.
    read.default_row = row_name;
    // Checked against the provider table, which must therefore be in place before the settings are
    // read.
    if (find_provider(row_name) == nullptr) {
      *bad_name = DEFAULT_PROVIDER_VARIABLE;
      *bad_value = row_name;
      return false;
    }
  }
  door_config = read;
  return true;
}

// Names are matched exactly, case included, and name must not be null.
bool is_door_setting(const char *name)
{
  return strcmp(name, LISTEN_VARIABLE) == 0 ||
         strcmp(name, DEFAULT_PROVIDER_VARIABLE) == 0;
}

std::string door_setting_allowed(const char *name)
{
  if (strcmp(name, LISTEN_VARIABLE) == 0)
    return "127.0.0.1:PORT or [::1]:PORT, a loopback address (127.0.0.0/8 "
           "or ::1) and a PORT from 0 to 65535, 0 for any free one";
  // Tested before the rows are gathered, so an unrelated name gets an empty text.
  if (strcmp(name, DEFAULT_PROVIDER_VARIABLE) != 0) return "";
  std::string rows;
  // Lists the rows in table order, with a comma before each but the first.
  for (size_t i = 0; i < row_count(); i++)
    rows += std::string(rows.empty() ? "" : ", ") + row_at(i)->name;
  return "a provider: " + rows;
}
