// The listening socket: bound at socket_path by the daemon, or handed over
// by the service manager (socket activation), whose file the daemon then
// leaves alone.
#pragma once

// What adopt_activated_socket found.
enum class activation {
  none,      // no socket handed over: the daemon binds its own
  adopted,   // listen_fd is the handed-over socket
  unusable,  // handed over, but not a listening Unix stream socket
};

// Takes descriptor 3 as listen_fd when LISTEN_PID is this process and
// LISTEN_FDS is 1: checks it, makes it non-blocking and close-on-exec, takes
// socket_path from its address, and unsets the LISTEN_* variables. Reports
// nothing; on unusable the caller says why.
activation adopt_activated_socket();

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
