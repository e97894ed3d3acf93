// Memory the allocator keeps after a burst of clients goes back to the system
// once the daemon is idle. Without this, the pages a thousand waiting
// requests touched stay with the process for the rest of its life.
#pragma once

// Call whenever the last client has gone. Trims at once, or, within a second
// of the last trim, once that second is over: under a steady load of one
// client at a time the daemon is idle between any two requests, and trimming
// each time would cost more than it returns.
void on_daemon_idle();

// Keeps the memory of a finished request for the next one until the daemon
// is idle. Called once at start-up, before the first allocation that matters.
void keep_freed_memory_until_idle();

// Cancels a pending trim (at shutdown, before the deadlines close).
void stop_idle_trims();
