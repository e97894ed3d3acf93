// Detaching from the terminal and the starting session (daemon mode).
#pragma once

// Double fork, new session, cwd "/", umask 0, descriptors closed and 0-2 on
// /dev/null, syslog opened as "veltod". Returns 0 in the daemon, -1 on
// failure; the processes left behind exit with status 0 and never return.
int daemonize();
