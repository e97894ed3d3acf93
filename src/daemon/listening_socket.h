// The listening socket: bound at socket_path by the daemon, or handed over
// by the service manager (socket activation), whose file the daemon then
// leaves alone.
#pragma once

#include <cstddef>

// What adopt_activated_socket found.
enum class activation {
  none,      // no socket handed over: the daemon binds its own
  adopted,   // listen_fd is the handed-over socket
  unusable,  // handed over, but not a listening Unix stream socket
  // two handed over, and one is not a listening TCP socket on a loopback
  // address (the HTTP door's port)
  unusable_http,
};

// Takes descriptor 3 as listen_fd when LISTEN_PID is this process and
// LISTEN_FDS is 1 or 2: checks it, makes it non-blocking and close-on-exec,
// takes socket_path from its address, and unsets the LISTEN_* variables.
// A second socket (descriptor 4, or 3 with the Unix one as 4: whichever is
// a listening TCP socket on a loopback address) becomes http_listen_fd, the
// HTTP door's port. Reports nothing; on unusable the caller says why.
activation adopt_activated_socket();

// Creates, binds and listens http_listen_fd at the door's loopback address
// (VELTOD_HTTP_LISTEN), unless the service manager handed one over or none
// is set. On failure reports and leaves http_listen_fd at -1.
[[nodiscard]] bool open_http_listener();

// The HTTP door's address as it listens ("127.0.0.1:8080", "[::1]:8080")
// into out; "" when there is no listener.
void http_listener_name(char *out, size_t size);

// Creates, binds and listens listen_fd at socket_path, unless a socket was
// adopted. Refuses when another daemon answers there or the path holds
// anything but a socket; replaces a stale socket file.
// On failure reports, closes listen_fd and removes a socket file it created.
[[nodiscard]] bool open_listening_socket();

// Removes the socket file, unless it belongs to the service manager.
void remove_socket_file();

// True when listen_fd came from the service manager, which keeps it open
// after the daemon ends.
bool is_socket_activated();
