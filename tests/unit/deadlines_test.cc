// Deadlines on the real loop and timer descriptor: each entry falls due at
// its own time, whatever was armed, re-armed or disarmed before it. The
// timer is left set early when entries go, so these rows catch a timer that
// fires for nothing and is then never set for the entries still waiting.
#include "loop/deadlines.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/state.h"
#include "loop/event_loop.h"

namespace {

// Long enough for any loaded machine; an entry held up to its 10 s
// neighbour's time trips it.
constexpr long WATCHDOG_S = 5;
constexpr int64_t FAR_MS = 10000;

struct named_deadline : deadline {
  char name = '?';
};

std::string fired;
size_t fired_wanted;
bool watchdog_tripped;

void on_entry_due(deadline *entry)
{
  fired += static_cast<named_deadline *>(entry)->name;
  if (fired.size() >= fired_wanted) stop_requested = 1;
}

void on_watchdog(void *, uint32_t)
{
  watchdog_tripped = true;
  stop_requested = 1;
}

// Entries 'A', 'B', ...: more delays than the list keeps queues for.
constexpr int ENTRY_COUNT = 10;

struct step {
  char entry;      // 'A' .. 'J'
  int64_t arm_ms;  // -1: disarm
};

struct row {
  const char *name;
  std::vector<step> steps;
  const char *expected;  // entries in the order they must fall due
};

class DeadlinesTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(open_event_loop());
    ASSERT_TRUE(open_deadlines());
    watchdog_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    ASSERT_GE(watchdog_, 0);
    ASSERT_TRUE(watch_descriptor(watchdog_, EPOLLIN, on_watchdog, nullptr));
  }
  void TearDown() override
  {
    close_deadlines();
    forget_descriptor(watchdog_);
    close(watchdog_);
    close_event_loop();
    stop_requested = 0;
  }

  // Runs the steps, then the loop until the expected entries fell due.
  void run(const row &r)
  {
    named_deadline entries[ENTRY_COUNT];
    for (int i = 0; i < ENTRY_COUNT; i++) {
      entries[i].name = static_cast<char>('A' + i);
      entries[i].on_due = on_entry_due;
    }
    fired.clear();
    fired_wanted = std::string(r.expected).size();
    watchdog_tripped = false;
    stop_requested = 0;
    itimerspec limit{};
    limit.it_value.tv_sec = WATCHDOG_S;
    ASSERT_EQ(timerfd_settime(watchdog_, 0, &limit, nullptr), 0);
    for (const step &s : r.steps) {
      named_deadline *entry = &entries[s.entry - 'A'];
      if (s.arm_ms < 0)
        disarm_deadline(entry);
      else
        arm_deadline(entry, s.arm_ms);
    }
    run_event_loop(nullptr);
    EXPECT_FALSE(watchdog_tripped) << "fell due so far: '" << fired << "'";
    EXPECT_EQ(fired, r.expected);
    // Entries still armed leave the list before their records go.
    for (named_deadline &entry : entries) disarm_deadline(&entry);
  }

  int watchdog_ = -1;
};

TEST_F(DeadlinesTest, EachEntryFallsDueAtItsOwnTime)
{
  const row rows[] = {
      {"an earlier entry is not held up by a later one armed first",
       {{'A', FAR_MS}, {'B', 50}},
       "B"},
      {"an entry behind a disarmed one still falls due",
       {{'A', 50}, {'A', -1}, {'B', 300}},
       "B"},
      {"an entry re-armed for later gives way to the next",
       {{'A', 50}, {'B', 300}, {'A', FAR_MS}},
       "B"},
      {"entries fall due in order of time, not of arming",
       {{'A', 400}, {'B', 100}, {'C', 250}},
       "BCA"},
      {"an entry due before all others goes ahead of them all",
       {{'A', 300}, {'B', 400}, {'C', 50}},
       "CAB"},
      {"entries armed with one delay fall due in the order armed",
       {{'A', 200}, {'B', 200}, {'C', 200}, {'A', 200}},
       "BCA"},
      {"more delays than queues still fall due in order of time",
       {{'A', 90},
        {'B', 450},
        {'C', 180},
        {'D', 360},
        {'E', 270},
        {'F', 30},
        {'G', 400},
        {'H', 120},
        {'I', 300},
        {'J', 60}},
       "FJAHCEIDGB"},
      {"an entry re-armed after the list emptied falls due",
       {{'A', 50}, {'A', -1}, {'A', 300}},
       "A"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    run(r);
  }
}

}  // namespace
