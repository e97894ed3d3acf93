// Runs libcurl's multi handle inside the epoll loop: its sockets become loop
// registrations, its single timeout an entry on the loop's deadline list, and
// each finished transfer is handed to the owner that started it.
#pragma once

#include <curl/curl.h>

#include <cstdint>

// Whoever starts a transfer points CURLOPT_PRIVATE at one of these; it is
// told once when the transfer has ended, after the handle has left the
// multi handle (the handle stays the owner's). failure is null, or the
// bridge's own words for a transfer it had to end itself.
struct transfer_owner {
  void (*on_done)(void *owner, CURLcode result, const char *failure);
  void *owner;
};

// Sets the multi handle's socket and timer callbacks. The loop and its
// deadline list must be open.
void open_transfer_bridge(CURLM *multi);
// Forgets the engine's state; the multi handle must be gone already.
void close_transfer_bridge();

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
