// The open-files limit: raised at start-up as far as the configured clients
// need, and the client count lowered when the hard limit is smaller.
#pragma once

#include <sys/resource.h>

// Connections the transfer engine may hold open at once, all providers
// together (CURLMOPT_MAX_TOTAL_CONNECTIONS), unless one host may have more.
inline constexpr long TRANSFER_CONNECTIONS = 50;

// Descriptors needed beside the clients' own. While a connection is set up it
// may hold a name-lookup socket pair and two connect attempts (IPv6 and IPv4)
// at once: four per connection. The rest covers the daemon's own: standard
// streams, listening socket, epoll, timer, syslog, the engine's wake-up pair,
// files read briefly (trust store, user database).
constexpr rlim_t descriptors_beside_clients(long connections)
{
  return static_cast<rlim_t>(connections) * 4 + 32;
}
inline constexpr rlim_t DESCRIPTORS_BESIDE_CLIENTS =
    descriptors_beside_clients(TRANSFER_CONNECTIONS);

// The engine's connection limit for all providers together: room for
// VELTOD_MAX_HOST_CONNECTIONS to one host and one connection to every other
// row in force at start-up, at once.
long transfer_connections();

// Connections the engine keeps open while they idle (CURLMOPT_MAXCONNECTS):
// VELTOD_IDLE_CONNECTIONS, by default as many as every row may hold, within
// the limit above (past it, the oldest idle one would be closed for a new
// one anyway).
long idle_connections();

struct descriptor_plan {
  rlim_t soft_limit;  // the soft limit to run with
  int max_clients;    // clients that fit under it: at most the wanted count
};

// Pure: the soft limit for wanted_clients given the current soft and hard
// limits and the descriptors needed beside the clients. Never lowers the soft
// limit; never goes past the hard one. When the hard limit is too small, fewer
// clients (but at least one).
descriptor_plan plan_descriptor_limit(
    int wanted_clients, rlim_t soft, rlim_t hard,
    rlim_t beside = DESCRIPTORS_BESIDE_CLIENTS);

// Applies the plan for settings.max_clients, lowering it when the limit
// forces it, with a warning. Never fails start-up.
void fit_descriptor_limit();
