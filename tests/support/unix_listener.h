// A Unix stream socket bound at a path, as a service manager makes one to
// hand over to the daemon (socket activation).
#pragma once

#include <string>

// A socket bound at path (close-on-exec, so only a daemon started with it as
// descriptor 3 inherits it), listening when listening is set; -1 on failure.
int bound_unix_socket(const std::string &path, bool listening);
