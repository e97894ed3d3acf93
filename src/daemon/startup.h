// Start-up, the serving loop and orderly shutdown of the whole daemon.
#pragma once

// The program's entry point: returns the exit status (0 after an orderly
// shutdown, 1 when start-up fails).
int run_daemon(int argc, char **argv);

// SIGINT and SIGTERM handler: sets stop_requested, nothing else.
void on_signal(int signal_number) noexcept;

// SIGHUP handler: sets reload_requested, nothing else.
void on_reload_signal(int signal_number) noexcept;
