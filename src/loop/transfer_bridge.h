// Runs libcurl's multi handle inside the epoll loop: its sockets become loop
// registrations, its single timeout an entry on the loop's deadline list, and
// each finished transfer is handed to the owner that started it.
#pragma once

#include <curl/curl.h>

#include <cstdint>

#include "loop/deadlines.h"

struct transfer_owner;

// A transfer's time limits, kept by the bridge from start_transfer to the
// transfer's end: first the wait for a provider connection, then the
// transfer's own limit, counted from when it left that wait.
struct transfer_clock : deadline {
  transfer_owner *owner = nullptr;
  CURL *easy = nullptr;
  int64_t queued_ms = 0;       // monotonic ms when the transfer was added
  int64_t left_queue_ms = -1;  // when it opened or got a connection, or
                               // ended without; -1 while it waits
  // Its request went out on a connection (on_transfer_prereq) since it last
  // opened a socket: a socket it asks to have watched from then on is that
  // connection's.
  bool has_connection = false;
};

// Whoever starts a transfer points CURLOPT_PRIVATE at one of these; it is
// told once when the transfer has ended, after the handle has left the
// multi handle (the handle stays the owner's). failure is null, or the
// bridge's own words for a transfer it had to end itself.
struct transfer_owner {
  void (*on_done)(void *owner, CURLcode result, const char *failure);
  void *owner;
  transfer_clock clock{};
  char failure_text[112] = {};  // the words of a limit the bridge enforced
};

// Sets the multi handle's socket and timer callbacks. The loop and its
// deadline list must be open.
void open_transfer_bridge(CURLM *multi);
// Forgets the engine's state; the multi handle must be gone already.
void close_transfer_bridge();

// The limits of every transfer started after the call, in milliseconds (0:
// none): how long it may wait for a provider connection, and how long it may
// take from then on. A transfer over either ends with
// CURLE_OPERATION_TIMEDOUT.
void set_transfer_limits(int64_t queue_ms, int64_t run_ms);

// Milliseconds the transfer of owner waited for a provider connection: until
// it got one, or until it ended (or now) without.
int64_t transfer_queue_ms(const transfer_owner &owner);

// CURLOPT_OPENSOCKETFUNCTION with CURLOPT_OPENSOCKETDATA the transfer's
// owner: the transfer opens a connection of its own, so it has left the
// queue. Opens the socket as libcurl would; whatever the bridge still kept
// for the number the kernel hands out is stale and goes.
curl_socket_t on_transfer_open_socket(void *owner, curlsocktype purpose,
                                      curl_sockaddr *address) noexcept;

// CURLOPT_CLOSESOCKETFUNCTION (no data): libcurl closes a socket that
// on_transfer_open_socket opened; the bridge forgets it first, as its number
// may come back for another descriptor. libcurl calls it for the socket of
// a connection that carried a request, not always for the socket of an
// attempt it gave up (a connect time-out): such a socket is never kept past
// libcurl's CURL_POLL_REMOVE.
int on_transfer_close_socket(void *unused, curl_socket_t s) noexcept;

// CURLOPT_PREREQFUNCTION with CURLOPT_PREREQDATA the transfer's owner: the
// transfer has a connection, new or shared, and its request goes out now, so
// the connection's socket may stay watched between transfers. Always lets
// it go.
int on_transfer_prereq(void *owner, char *remote_ip, char *local_ip,
                       int remote_port, int local_port) noexcept;

// Adds easy to the engine and lets it start at once. False when the engine
// does not take it (the transfer never started).
[[nodiscard]] bool start_transfer(CURL *easy);

// Takes easy out of the engine before its end (its owner is not told).
void abort_transfer(CURL *easy);

// Drains the finished transfers and tells their owners.
void check_transfers();

// epoll interest for a libcurl CURL_POLL_* request (0 for none).
uint32_t transfer_interest(int what);

// CURLMOPT_SOCKETFUNCTION. Always returns 0: a socket that cannot be watched
// ends its transfer once libcurl has returned.
int on_transfer_socket(CURL *easy, curl_socket_t s, int what, void *multi_data,
                       void *socket_data) noexcept;

// CURLMOPT_TIMERFUNCTION. Always returns 0.
int on_transfer_timer(CURLM *multi, long timeout_ms, void *user_data) noexcept;
