// The life of a client's connection, from accept to close, in one module:
// it reads the request frame, asks the pure layers what to do, starts the
// transfer, writes the reply and is the only code that closes a client and
// frees its record.
#pragma once

#include <cstdint>

// Starts accepting clients on listening_socket, and HTTP clients on the
// loopback TCP socket http_listening_socket (-1: none). False (errno set)
// when the loop cannot watch them or the client timer cannot be made.
[[nodiscard]] bool start_serving(int listening_socket,
                                 int http_listening_socket);

// The first step of a stop: no new request is taken. The listener is no
// longer watched, and a client whose request is not read yet is told that
// the daemon is stopping. With answer_backlog, so are the connections
// waiting in the listener's backlog; without, they stay there for whoever
// listens next (a service manager's socket goes on to the next instance).
void stop_accepting(bool answer_backlog);

// Runs the loop while the requests in flight finish, for up to grace_ms
// (a second stop signal ends the wait); then each one still open gets the
// error reply (a stream: the error frame) saying that the daemon is
// stopping, and its audit record, and the loop runs until those replies are
// out, for a moment at most.
void drain_requests(int64_t grace_ms);

// Closes every client left without a reply and stops accepting (at
// shutdown).
void stop_serving();

// Frees the clients closed during the batch that just ended; given to the
// loop as its after-batch step.
void free_closed_clients();
