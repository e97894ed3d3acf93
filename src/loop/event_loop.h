// The one epoll loop: a small reactor. Whoever registers a descriptor hands
// the loop its handler and the handler's data; the loop knows nothing of
// clients or transfers. An event is delivered only to the registration it
// was raised for: once a descriptor is forgotten (or registered anew after
// its number was reused), events of the old registration still waiting in
// the current batch are dropped.
#pragma once

#include <cstdint>

// Called with the epoll event bits (EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP).
using ready_fn = void (*)(void *owner, uint32_t events);

// Called once after every batch of events, when no handler is running.
using batch_end_fn = void (*)();

// Creates the epoll instance. False (errno set) when it cannot be made.
[[nodiscard]] bool open_event_loop();
// Closes it; every registration is forgotten.
void close_event_loop();

// Registers fd for events (level-triggered; EPOLLERR and EPOLLHUP are always
// reported) with its handler. Registering a watched descriptor again
// replaces handler and interest; so does registering a new descriptor under
// the number of one closed without being forgotten. False (errno set) when
// it cannot be watched.
[[nodiscard]] bool watch_descriptor(int fd, uint32_t events, ready_fn on_ready,
                                    void *owner);

// Changes the interest of a watched descriptor; no system call when it is
// unchanged. False (errno set) on failure.
[[nodiscard]] bool change_interest(int fd, uint32_t events);

// The owner fd is watched for with on_ready; null when fd is not watched or
// is watched with another handler.
void *watched_owner(int fd, ready_fn on_ready);

// Stops watching fd (before the caller closes it). Unknown descriptors are
// ignored.
void forget_descriptor(int fd);

// Stops watching fd, which the caller closes before the loop waits again and
// which no other process holds: the close takes it out of the epoll set, so
// this costs no system call. Unknown descriptors are ignored.
void forget_closing_descriptor(int fd);

// Asked before each wait whether the loop goes on.
using keep_going_fn = bool (*)();

// Waits and dispatches until keep_going says no (by default: until
// stop_requested is seen) or the wait fails; after_batch runs after each
// batch. When reload_requested is seen, the reload actions run between two
// waits.
void run_event_loop(batch_end_fn after_batch,
                    keep_going_fn keep_going = nullptr);
