// Deadlines on one timer descriptor. Owns the descriptor and the ordered
// list; the entries belong to their owners, who disarm them before they go.
#include "loop/deadlines.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "loop/event_loop.h"

// The deadline list's whole state, in one place.
static struct {
  int timer_fd = -1;
  deadline *head = nullptr;  // the list, soonest first
  deadline *tail = nullptr;
  int64_t armed_for = -1;  // the due time the timer is set to; -1: none
} deadlines;

int64_t monotonic_ms()
{
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// Sets the timer for the head when it would otherwise fire too late. A timer
// still set for an earlier time (its entry disarmed since) is left alone: it
// fires early, on_timer finds nothing due and sets it for the head then.
// Clients come and go far more often than their deadlines fall due, so most
// arms and disarms cost no system call.
static void rearm_timer()
{
  if (deadlines.head == nullptr) return;
  const int64_t due = deadlines.head->due_ms;
  if (deadlines.armed_for >= 0 && deadlines.armed_for <= due) return;
  itimerspec expiry{};
  // Absolute time; a due time already passed still fires (0 would disarm).
  expiry.it_value.tv_sec = due / 1000;
  expiry.it_value.tv_nsec = (due % 1000) * 1000000 + 1;
  timerfd_settime(deadlines.timer_fd, TFD_TIMER_ABSTIME, &expiry, nullptr);
  deadlines.armed_for = due;
}

static void unlink_entry(deadline *entry)
{
  (entry->prev != nullptr ? entry->prev->next : deadlines.head) = entry->next;
  (entry->next != nullptr ? entry->next->prev : deadlines.tail) = entry->prev;
  entry->prev = entry->next = nullptr;
  entry->is_armed = false;
}

static void on_timer(void *, uint32_t)
{
  uint64_t expirations = 0;
  if (read(deadlines.timer_fd, &expirations, sizeof expirations) < 0 &&
      errno == EAGAIN)
    return;
  deadlines.armed_for = -1;
  const int64_t now = monotonic_ms();
  // Each handler may arm or disarm others: the head is read anew each time.
  while (deadlines.head != nullptr && deadlines.head->due_ms <= now) {
    deadline *due = deadlines.head;
    unlink_entry(due);
    due->on_due(due);
  }
  rearm_timer();
}

bool open_deadlines()
{
  deadlines.timer_fd =
      timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (deadlines.timer_fd < 0) return false;
  if (!watch_descriptor(deadlines.timer_fd, EPOLLIN, on_timer, nullptr)) {
    const int saved = errno;
    close(deadlines.timer_fd);
    deadlines.timer_fd = -1;
    errno = saved;
    return false;
  }
  return true;
}

void close_deadlines()
{
  if (deadlines.timer_fd >= 0) {
    forget_descriptor(deadlines.timer_fd);
    close(deadlines.timer_fd);
  }
  deadlines.timer_fd = -1;
  // Entries still armed are left disarmed: an owner that disarms one later
  // (libcurl's cleanup may) finds nothing to unlink.
  while (deadlines.head != nullptr) unlink_entry(deadlines.head);
  deadlines.armed_for = -1;
}

void arm_deadline(deadline *entry, int64_t delay_ms)
{
  if (entry->is_armed) unlink_entry(entry);
  entry->due_ms = monotonic_ms() + delay_ms;
  // An entry due before every other goes first at once: libcurl asks for
  // its timeout at zero delay on every transfer it starts, and walking the
  // whole list of clients' deadlines for it would cost each chat a walk as
  // long as the number of clients. Otherwise from the tail backwards to the
  // first entry due no later (equal times keep the order they were armed
  // in).
  deadline *before = deadlines.tail;
  if (deadlines.head != nullptr && entry->due_ms < deadlines.head->due_ms)
    before = nullptr;
  while (before != nullptr && before->due_ms > entry->due_ms)
    before = before->prev;
  entry->prev = before;
  entry->next = before != nullptr ? before->next : deadlines.head;
  (entry->next != nullptr ? entry->next->prev : deadlines.tail) = entry;
  (before != nullptr ? before->next : deadlines.head) = entry;
  entry->is_armed = true;
  rearm_timer();
}

void disarm_deadline(deadline *entry)
{
  if (!entry->is_armed) return;
  unlink_entry(entry);
  rearm_timer();
}
