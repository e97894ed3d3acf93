// Process-wide state: the mode flags, the stop flag, the daemon's descriptors
// and libcurl handles. One instance each, zero at program start.
//
// The rest of the process-wide state lives with the code that owns it, each
// file's in one struct at its top (a file with a single value keeps it
// there on its own). The pure layers (protocol, request, reply, stream,
// dialects, usage, and common but for the files named here) hold none.
//   common     settings.h (settings: the VELTOD_* values, read once),
//              report.cc (the start-up pipe that problems are echoed to),
//              wall_clock.h (the wall clock, which tests may replace)
//   daemon     keys_file.cc (keys_file: its path and its watch),
//              providers_file.cc (providers_file), listening_socket.cc
//              (handed_over: which sockets the service manager gave),
//              spend_files.cc (paths), startup.cc (the start-up status
//              pipe)
//   http       door_settings.h (door_config: the HTTP door's settings)
//   loop       event_loop.cc (loop), deadlines.cc (deadlines),
//              transfer_bridge.cc (bridge), reload_actions.cc (reloads)
//   lifecycle  daemon_tables.h (the keys, prices and limits read from files,
//              replaced whole on SIGHUP), connection.cc (clients: the client
//              records and the listeners), attempts.cc (row_records: each
//              row's retry budget and circuit), counters.cc (counters),
//              held_bytes.cc (held), http_session.cc (kept_models),
//              limits_gate.cc (activity), usage_ledger.cc (ledger),
//              audit_sink.cc (sink), idle_memory.cc (trims), peer.cc
//              (cached: a login name), tcp_peer.cc (diag), trust_store.cc
//              (trust), proxy_options.cc (proxies), easy_pool.cc (pool),
//              header_lists.cc (lists), transfer_setup.cc (the built-in
//              rows' parsed chat URLs)
//   providers  providers.cc (the built-in rows, and applied and
//              applied_texts: what the settings made of them), row_table.cc
//              (tables: the table in force and the rows made at run time,
//              with refused_allowed beside it)
//   velto      cli/session.cc (interrupt: what its SIGINT handler reads),
//              cli/chat_session.cc (prompt)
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
