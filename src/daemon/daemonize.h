// Detaching from the terminal and the starting session (daemon mode).
#pragma once

// Double fork, new session, cwd "/", umask 0, every descriptor but keep_fd
// and keep_also_fd (-1: none) and the status pipe closed, 0-2 on /dev/null,
// syslog opened as "veltod". Returns, in the daemon, the write end of the
// start-up status pipe; -1 on failure. The starting process never returns: it
// copies what the daemon writes to the pipe to its standard error and exits
// with status 0 once report_daemon_ready runs, 1 if the pipe closes first.
int daemonize(int keep_fd, int keep_also_fd = -1);

// Tells the starting process that the daemon serves; closes status_fd.
void report_daemon_ready(int status_fd);
