// The exit statuses of velto, one per kind of outcome a script may want to
// tell apart.
#pragma once

inline constexpr int STATUS_OK = 0;
// A provider or transport error reply, or a reply velto cannot use.
inline constexpr int STATUS_FAILED = 1;
// Bad command line or input.
inline constexpr int STATUS_USAGE = 2;
// No daemon to connect to.
inline constexpr int STATUS_NO_DAEMON = 3;
// The daemon closed the connection without a (whole) reply.
inline constexpr int STATUS_NO_REPLY = 4;
// Interrupted (Ctrl-C) while the answer came: 128 + SIGINT, as a shell
// reports a process the signal ended.
inline constexpr int STATUS_INTERRUPTED = 130;
