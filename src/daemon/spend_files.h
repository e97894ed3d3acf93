// The files behind what programs spend: the usage ledger's file under the
// user's state folder, the price table shipped with the daemon and the
// user's prices.toml beside the keys. Read at start-up (a file that cannot
// be taken stops the start) and, for the prices, again on SIGHUP.
#pragma once

#include <cstddef>

#include "common/settings.h"

// Finds the files' places through lookup (XDG_CONFIG_HOME, XDG_STATE_HOME,
// HOME) and the settings.
void configure_spend_files(env_lookup_fn lookup);

// The ledger file ($XDG_STATE_HOME/veltod/usage.db, else
// ~/.local/state/veltod/usage.db); "" when VELTOD_USAGE_DAYS is 0.
const char *usage_file_path();

// The shipped price table (VELTOD_PRICES_FILE, else share/veltod/prices.toml
// of the installation the daemon runs from) and then the user's
// prices.toml, whose entries win, into daemon_prices. False with why said
// when either cannot be read; a missing shipped table only leaves every
// model unpriced, which *warning then says (why_size bytes each).
[[nodiscard]] bool load_prices(char *why, size_t why_size, char *warning);

// The SIGHUP action: the prices read again; on failure the table in force
// stays and why is reported.
bool reload_prices();

// The limits of ~/.config/veltod/limits.toml ($XDG_CONFIG_HOME/veltod/)
// into daemon_limits; none when there is no such file. False with why said
// when it cannot be read or holds anything but limits.
[[nodiscard]] bool load_limits(char *why, size_t why_size);

// The SIGHUP action: the limits read again; on failure the limits in force
// stay and why is reported.
bool reload_limits();

// Opens the ledger at its place (see lifecycle/usage_ledger.h).
[[nodiscard]] bool open_ledger_file(char *why, size_t why_size);
