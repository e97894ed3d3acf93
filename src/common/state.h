// Process-wide state: the mode flags, the stop flag, the daemon's descriptors
// and libcurl handles. One instance each, zero at program start.
#pragma once

#include <curl/curl.h>

#include <csignal>

inline constexpr size_t SOCKET_PATH_SIZE = 4096;
// Room for the longest lifecycle line: a 4095-byte path and its text.
inline constexpr size_t PATH_MESSAGE_SIZE = SOCKET_PATH_SIZE + 64;

extern bool debug_mode;       // -d: debug lines on standard error
extern bool audit_mode;       // -g: audit records on standard error
extern bool foreground_mode;  // -f: stay attached, report on standard error
// Stop signals received, written only by on_signal: 1 asks for an orderly
// stop (the requests in flight may finish), 2 for one at once.
extern volatile sig_atomic_t stop_requested;
extern volatile sig_atomic_t reload_requested;  // set by on_reload_signal

extern int listen_fd;
extern int http_listen_fd;  // the HTTP door's loopback TCP port, or -1
extern CURLSH *share_handle;
extern CURLM *multi_handle;
extern char socket_path[SOCKET_PATH_SIZE];

// Any of the three flags keeps the daemon attached.
inline bool is_foreground_mode()
{
  return debug_mode || audit_mode || foreground_mode;
}
