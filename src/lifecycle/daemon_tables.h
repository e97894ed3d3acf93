// What the daemon reads from its files at start-up and on SIGHUP, and every
// request then consults: the keys it holds for its rows, the prices of
// answers, the limits on spending. The start-up and the reloads
// (daemon/keys_file, daemon/spend_files) replace each whole; the requests
// planned after that read it. The pure layers define their types and take
// them as arguments; none of them holds one.
#pragma once

#include "request/key_set.h"
#include "usage/limits.h"
#include "usage/prices.h"

extern key_set daemon_keys;
extern price_table daemon_prices;
extern limit_table daemon_limits;
