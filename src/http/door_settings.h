// The door's settings: VELTOD_HTTP_LISTEN, the loopback address of the
// optional TCP listener, and VELTOD_HTTP_DEFAULT_PROVIDER, the row a bare
// model name goes to. Read once at start-up, like every setting.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "providers/provider_entry.h"

using env_lookup_fn = const char *(*)(const char *name);

struct door_settings {
  // The TCP listener's address, when VELTOD_HTTP_LISTEN is set.
  bool has_listener = false;
  sockaddr_storage listen_address{};
  socklen_t listen_address_len = 0;
  // The row a bare model name goes to, by name (a reload may change or
  // drop the row: it is looked up in the table in force at each request);
  // null: a bare model name is refused. Borrowed from the environment.
  const char *default_row = nullptr;
};

// The process-wide instance: no listener and no default row until
// read_door_settings runs.
extern door_settings door_config;

// Reads "127.0.0.1:PORT" or "[::1]:PORT" (any 127.0.0.0/8 address; PORT 0
// to 65535, 0 asking the kernel for a free one) into *address. False for
// anything else, a name or an address that is not the loopback's included.
bool parse_loopback_address(std::string_view text, sockaddr_storage *address,
                            socklen_t *len);

// Reads both settings through lookup. On an invalid value returns false and
// names the variable and value through bad_name/bad_value (borrowed),
// leaving door_config unchanged.
[[nodiscard]] bool read_door_settings(env_lookup_fn lookup,
                                      const char **bad_name,
                                      const char **bad_value);

// True when name is one of the door's settings.
bool is_door_setting(const char *name);

// What the door's setting name allows, in words for an error message;
// empty when name is none of them.
std::string door_setting_allowed(const char *name);
