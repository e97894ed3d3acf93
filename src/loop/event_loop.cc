// The one epoll loop. Owns the epoll instance and the registration table,
// indexed by descriptor and grown as descriptors are registered. Each
// registration carries a generation that is also in its epoll event data, so
// an event raised for a registration that has since been forgotten or
// replaced is recognised and dropped.
#include "loop/event_loop.h"

#include <sys/epoll.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "common/report.h"
#include "common/state.h"
#include "loop/reload_actions.h"

namespace {

struct registration {
  ready_fn on_ready;  // null: not watched
  void *owner;
  uint32_t events;
  uint32_t generation;
};

}  // namespace

// Events taken from the kernel per wait; more simply wait for the next pass.
static constexpr int BATCH_SIZE = 256;

// The loop's whole state, in one place.
static struct {
  int epoll_fd = -1;
  registration *table = nullptr;  // indexed by descriptor
  size_t table_size = 0;
  // Bumped for every registration, so no two live ones share a generation.
  uint32_t next_generation = 1;
} loop;

static uint64_t event_data(int fd, uint32_t generation)
{
  return uint64_t{generation} << 32 | static_cast<uint32_t>(fd);
}

// Makes the table reach fd. False when memory runs out.
static bool table_reaches(int fd)
{
  const auto index = static_cast<size_t>(fd);
  if (index < loop.table_size) return true;
  size_t size = loop.table_size == 0 ? 64 : loop.table_size;
  while (size <= index) size *= 2;
  void *grown = realloc(loop.table, size * sizeof *loop.table);
  if (grown == nullptr) return false;
  loop.table = static_cast<registration *>(grown);
  for (size_t i = loop.table_size; i < size; i++) loop.table[i] = {};
  loop.table_size = size;
  return true;
}

bool open_event_loop()
{
  loop.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  return loop.epoll_fd >= 0;
}

void close_event_loop()
{
  if (loop.epoll_fd >= 0) close(loop.epoll_fd);
  loop.epoll_fd = -1;
  free(loop.table);
  loop.table = nullptr;
  loop.table_size = 0;
}

bool watch_descriptor(int fd, uint32_t events, ready_fn on_ready, void *owner)
{
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  if (!table_reaches(fd)) {
    errno = ENOMEM;
    return false;
  }
  registration &entry = loop.table[fd];
  const bool known = entry.on_ready != nullptr;
  const uint32_t generation = loop.next_generation++;
  epoll_event event{};
  event.events = events;
  event.data.u64 = event_data(fd, generation);
  if (epoll_ctl(loop.epoll_fd, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd,
                &event) != 0) {
    // The table still named a descriptor that was closed without being
    // forgotten, and the number now names another: that registration is
    // gone with its descriptor, and the new one is added, so that no stale
    // entry ever keeps a new owner from being watched.
    if (!known || errno != ENOENT ||
        epoll_ctl(loop.epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0)
      return false;
  }
  entry = {on_ready, owner, events, generation};
  return true;
}

bool change_interest(int fd, uint32_t events)
{
  if (fd < 0 || static_cast<size_t>(fd) >= loop.table_size ||
      loop.table[fd].on_ready == nullptr) {
    errno = ENOENT;
    return false;
  }
  registration &entry = loop.table[fd];
  if (entry.events == events) return true;
  epoll_event event{};
  event.events = events;
  event.data.u64 = event_data(fd, entry.generation);
  if (epoll_ctl(loop.epoll_fd, EPOLL_CTL_MOD, fd, &event) != 0) return false;
  entry.events = events;
  return true;
}

void *watched_owner(int fd, ready_fn on_ready)
{
  if (fd < 0 || static_cast<size_t>(fd) >= loop.table_size ||
      loop.table[fd].on_ready != on_ready)
    return nullptr;
  return loop.table[fd].owner;
}

void forget_descriptor(int fd)
{
  if (fd < 0 || static_cast<size_t>(fd) >= loop.table_size ||
      loop.table[fd].on_ready == nullptr)
    return;
  epoll_ctl(loop.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  loop.table[fd] = {};
}

void forget_closing_descriptor(int fd)
{
  if (fd < 0 || static_cast<size_t>(fd) >= loop.table_size) return;
  // Events of this batch still name the old generation and are dropped.
  loop.table[fd] = {};
}

// The registration an event was raised for, or null when it is gone.
static const registration *current_owner(const epoll_event &event)
{
  const auto fd = static_cast<uint32_t>(event.data.u64);
  const auto generation = static_cast<uint32_t>(event.data.u64 >> 32);
  if (fd >= loop.table_size) return nullptr;
  const registration &entry = loop.table[fd];
  if (entry.on_ready == nullptr || entry.generation != generation)
    return nullptr;
  return &entry;
}

// The signal mask for the wait: the current one with the stop and reload
// signals let in, so that they can only arrive while the loop waits.
static sigset_t wait_signal_mask()
{
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  sigdelset(&mask, SIGTERM);
  sigdelset(&mask, SIGINT);
  sigdelset(&mask, SIGHUP);
  return mask;
}

void run_event_loop(batch_end_fn after_batch, keep_going_fn keep_going)
{
  const sigset_t wait_mask = wait_signal_mask();
  epoll_event batch[BATCH_SIZE];
  for (;;) {
    if (keep_going != nullptr ? !keep_going() : stop_requested != 0) return;
    if (reload_requested) {
      reload_requested = 0;
      run_reload_actions();
    }
    const int count =
        epoll_pwait(loop.epoll_fd, batch, BATCH_SIZE, -1, &wait_mask);
    if (count < 0) {
      // A signal handler ran: the stop and reload flags are looked at again.
      if (errno == EINTR) continue;
      report_errno(LOG_ERR, "epoll_wait");
      return;
    }
    for (int i = 0; i < count; i++) {
      // Looked up as the table stands now: an earlier handler of this batch
      // may have forgotten the descriptor or handed its number on.
      const registration *entry = current_owner(batch[i]);
      if (entry != nullptr) entry->on_ready(entry->owner, batch[i].events);
    }
    if (after_batch != nullptr) after_batch();
  }
}
