// Runs libcurl's multi handle inside the epoll loop: its sockets become epoll
// registrations, its single timeout becomes timer_fd, finished transfers are
// drained into reply construction.
#pragma once

#include <curl/curl.h>

#include <cstdint>

// CURLMOPT_SOCKETFUNCTION. Always returns 0.
int on_transfer_socket(CURL *easy, curl_socket_t s, int what, void *multi_data,
                       void *socket_data) noexcept;

// CURLMOPT_TIMERFUNCTION. Always returns 0.
int on_transfer_timer(CURLM *multi, long timeout_ms, void *user_data) noexcept;

// epoll interest for a libcurl CURL_POLL_* request (0 for none).
uint32_t transfer_interest(int what);

// Drains every finished transfer and hands each to finish_transfer. May close
// (and free) client records.
void check_transfers();
