// The daemon's memory holds provider keys, prompts and answers: unless
// VELTOD_CORE_DUMPS asks for them, a crash leaves no core dump, and no other
// process of the daemon's user may read that memory (through ptrace or
// /proc/<pid>/mem) or the daemon's entries under /proc.
#pragma once

// Turns core dumps off (RLIMIT_CORE 0, soft and hard) and makes the process
// non-dumpable, unless settings.core_dumps is on. Call before any key is
// read; the state passes to the detached daemon. A failure is reported as
// a warning: the daemon still serves.
void keep_memory_private();
