// Deadlines on one timer descriptor. Owns the descriptor and the lanes of
// armed entries; the entries belong to their owners, who disarm them before
// they go.
#include "loop/deadlines.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "loop/event_loop.h"

namespace {

// Armed entries in order of due time. Entries armed with one same delay fall
// due in the order they were armed (the clock never goes back), so each
// such run is a queue of its own, a lane, appended to at its tail: however
// many clients are waiting, arming one is no walk. The loop's deadlines come
// with few delays (a client's timeout, a transfer's two limits), each of
// which takes a lane while it has entries; an entry whose delay finds no
// lane free goes into lane 0, kept in order of due time by a walk.
struct lane {
  deadline *head = nullptr;  // soonest first
  deadline *tail = nullptr;
  int64_t delay_ms = 0;  // every entry's delay; lane 0 mixes them
};

constexpr int LANE_COUNT = 8;

}  // namespace

// The deadline list's whole state, in one place.
static struct {
  int timer_fd = -1;
  lane lanes[LANE_COUNT];
  int64_t armed_for = -1;  // the due time the timer is set to; -1: none
} deadlines;

int64_t monotonic_ms()
{
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// The armed entry due first, or null: the soonest of the lanes' heads.
static deadline *soonest()
{
  deadline *first = nullptr;
  for (const lane &l : deadlines.lanes)
    if (l.head != nullptr &&
        (first == nullptr || l.head->due_ms < first->due_ms))
      first = l.head;
  return first;
}

// Sets the timer for the soonest entry when it would otherwise fire too
// late. A timer still set for an earlier time (its entry disarmed since) is
// left alone: it fires early, on_timer finds nothing due and sets it for
// the soonest then. Clients come and go far more often than their deadlines
// fall due, so most arms and disarms cost no system call.
static void rearm_timer()
{
  const deadline *first = soonest();
  if (first == nullptr) return;
  const int64_t due = first->due_ms;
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
  lane &l = deadlines.lanes[entry->lane];
  (entry->prev != nullptr ? entry->prev->next : l.head) = entry->next;
  (entry->next != nullptr ? entry->next->prev : l.tail) = entry->prev;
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
  // Each handler may arm or disarm others: the soonest is found anew each
  // time.
  for (deadline *due = soonest(); due != nullptr && due->due_ms <= now;
       due = soonest()) {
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
  for (lane &l : deadlines.lanes)
    while (l.head != nullptr) unlink_entry(l.head);
  deadlines.armed_for = -1;
}

// The lane for an entry armed with delay_ms: the one holding that delay, or
// a free one, or lane 0.
static int lane_for(int64_t delay_ms)
{
  int free_lane = 0;
  for (int i = 1; i < LANE_COUNT; i++) {
    const lane &l = deadlines.lanes[i];
    if (l.head == nullptr) {
      if (free_lane == 0) free_lane = i;
    } else if (l.delay_ms == delay_ms) {
      return i;
    }
  }
  deadlines.lanes[free_lane].delay_ms = delay_ms;
  return free_lane;
}

// Puts entry into lane 0, after the last entry due no later (equal times
// keep the order they were armed in): from the tail backwards, or first at
// once when it is due before every other there.
static void insert_in_order(deadline *entry)
{
  lane &l = deadlines.lanes[0];
  deadline *before = l.tail;
  if (l.head != nullptr && entry->due_ms < l.head->due_ms) before = nullptr;
  while (before != nullptr && before->due_ms > entry->due_ms)
    before = before->prev;
  entry->prev = before;
  entry->next = before != nullptr ? before->next : l.head;
  (entry->next != nullptr ? entry->next->prev : l.tail) = entry;
  (before != nullptr ? before->next : l.head) = entry;
}

void arm_deadline(deadline *entry, int64_t delay_ms)
{
  if (entry->is_armed) unlink_entry(entry);
  entry->due_ms = monotonic_ms() + delay_ms;
  const int index = lane_for(delay_ms);
  entry->lane = static_cast<unsigned char>(index);
  if (index == 0) {
    insert_in_order(entry);
  } else {
    // Due no sooner than any entry armed in this lane before.
    lane &l = deadlines.lanes[index];
    entry->prev = l.tail;
    entry->next = nullptr;
    (l.tail != nullptr ? l.tail->next : l.head) = entry;
    l.tail = entry;
  }
  entry->is_armed = true;
  rearm_timer();
}

void disarm_deadline(deadline *entry)
{
  if (!entry->is_armed) return;
  unlink_entry(entry);
  rearm_timer();
}
