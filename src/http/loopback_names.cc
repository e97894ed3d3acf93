// Loopback names.
#include "http/loopback_names.h"

#include <arpa/inet.h>

#include <cstring>

// Empty text is no number, which makes a host ending in a bare colon fail.
static bool is_digits(std::string_view text)
{
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_loopback_host(std::string_view host)
{
  // Handled first, because the split at the first colon below would cut this form inside its
  // brackets.
  if (host.starts_with("[::1]"))
    return host.size() == 5 || (host[5] == ':' && is_digits(host.substr(6)));
  const size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    if (!is_digits(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  if (host.size() == 9 && strncasecmp(host.data(), "localhost", 9) == 0)
    return true;
  // Room for the longest dotted quad, 15 characters, and its NUL.
  char text[16];
  if (host.size() >= sizeof text) return false;
  memcpy(text, host.data(), host.size());
  text[host.size()] = '\0';
  in_addr address{};
  return inet_pton(AF_INET, text, &address) == 1 &&
         (ntohl(address.s_addr) >> 24) == 127;
}

bool is_loopback_origin(std::string_view origin)
{
  for (const std::string_view scheme : {"http://", "https://"})
    if (origin.starts_with(scheme))
      return is_loopback_host(origin.substr(scheme.size()));
  return false;
}
