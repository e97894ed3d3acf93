// The one epoll loop and the descriptor-indexed tables that route its events.
#pragma once

#include <cstdint>

#include "common/client_conn.h"
#include "common/limits.h"

// Client record by socket descriptor; written only by accept_client and
// close_client.
extern client_conn *conn_table[FD_TABLE_SIZE];

// 1 while libcurl has the descriptor registered; written only by
// on_transfer_socket.
extern uint8_t transfer_socket_table[FD_TABLE_SIZE];

// Adds (EPOLL_CTL_ADD) or changes (EPOLL_CTL_MOD) fd's level-triggered
// registration with the descriptor itself as event data, the form every
// registration of the loop uses. Returns epoll_ctl's result.
int watch_descriptor(int op, int fd, uint32_t events);

// Waits and dispatches until stop_requested is seen or the wait fails.
void run_event_loop(int listen_fd);
