// Storage of the tables declared in daemon_tables.h.
#include "lifecycle/daemon_tables.h"

key_set daemon_keys;
price_table daemon_prices;
limit_table daemon_limits;
