// The daemon's keys on disk: the keys file ($XDG_CONFIG_HOME/veltod/keys, or
// VELTOD_KEYS_FILE) and the service manager's credentials directory
// ($CREDENTIALS_DIRECTORY/<row>, which wins over the file). Read at start-up,
// again whenever the file changes (inotify on its folder, or on the nearest
// existing ancestor until the folder is made, inside the loop)
// and on request (SIGHUP); a file that cannot be taken leaves the keys in
// force as they were.
#pragma once

#include <cstddef>

#include "providers/providers.h"

// Works out where the keys file is from VELTOD_KEYS_FILE (read with the
// settings), else XDG_CONFIG_HOME, else HOME, and notes
// CREDENTIALS_DIRECTORY.
void configure_keys_file(env_lookup_fn lookup);

// The keys file's path (after configure_keys_file).
const char *keys_file_path();

// Reads the keys file and the credentials and puts them in force. A missing
// file holds no keys. False, with the reason in why (one line, no newline),
// when the file is refused: not a regular file, owned by another user,
// open to group or others, unreadable, too large or malformed; the keys in
// force then stay.
[[nodiscard]] bool load_daemon_keys(char *why, size_t why_size);

// Reads the keys again (SIGHUP): true when they were taken; false, after
// logging why, when the file was refused and the keys in force stay.
bool reload_daemon_keys();

// Watches the keys file's folder inside the loop, reloading when the file is
// written, replaced or removed. While the folder does not exist, its nearest
// existing ancestor is watched until it appears, and the keys are read as
// soon as it does. False (errno set) when inotify fails.
[[nodiscard]] bool watch_keys_file();
void stop_watching_keys_file();
