// Events of one batch go only to the registration they were raised for. Two
// sockets are made readable before the loop waits, so both events come in
// one batch; whichever handler runs first drops the other descriptor and
// puts a quiet socket under its number (dup2), registered anew. The other
// event of that batch is stale: neither the old handler nor the new one may
// see it. Deterministic: no timing, one batch.
#include "loop/event_loop.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/state.h"

namespace {

enum class drop_by {
  forget,          // forget_descriptor, then the number is reused
  forget_closing,  // forget_closing_descriptor and close, then reused
};

struct side {
  int ours = -1;    // watched end
  int theirs = -1;  // the end written to
  int calls = 0;
};

side sides[2];
int replacement_calls;
int quiet_peer = -1;
int quiet = -1;
drop_by how;

void on_replacement(void *, uint32_t) { replacement_calls++; }

void on_side(void *owner, uint32_t)
{
  side *me = static_cast<side *>(owner);
  me->calls++;
  side *other = me == &sides[0] ? &sides[1] : &sides[0];
  if (other->calls > 0) return;  // already handled: nothing more to drop
  const int number = other->ours;
  if (how == drop_by::forget) {
    forget_descriptor(number);
  } else {
    forget_closing_descriptor(number);
    close(number);
  }
  // The number now names a socket nobody writes to.
  ASSERT_EQ(dup2(quiet, number), number);
  ASSERT_TRUE(watch_descriptor(number, EPOLLIN, on_replacement, nullptr));
}

void after_first_batch() { stop_requested = 1; }

class EventLoopTest : public ::testing::TestWithParam<drop_by> {};

TEST_P(EventLoopTest, StaleEventOfAReusedNumberReachesNoHandler)
{
  how = GetParam();
  replacement_calls = 0;
  stop_requested = 0;
  ASSERT_TRUE(open_event_loop());
  int quiet_pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, quiet_pair), 0);
  quiet = quiet_pair[0];
  quiet_peer = quiet_pair[1];
  for (side &s : sides) {
    s = {};
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    s.ours = pair[0];
    s.theirs = pair[1];
    ASSERT_EQ(write(s.theirs, "x", 1), 1);
    ASSERT_TRUE(watch_descriptor(s.ours, EPOLLIN, on_side, &s));
  }

  run_event_loop(after_first_batch);

  // One side ran; the other's event was stale and went nowhere.
  EXPECT_EQ(sides[0].calls + sides[1].calls, 1);
  EXPECT_EQ(replacement_calls, 0);

  close_event_loop();
  for (side &s : sides) {
    close(s.ours);
    close(s.theirs);
  }
  close(quiet);
  close(quiet_peer);
  stop_requested = 0;
}

INSTANTIATE_TEST_SUITE_P(BothWaysOfDropping, EventLoopTest,
                         ::testing::Values(drop_by::forget,
                                           drop_by::forget_closing));

int new_owner_calls;
void on_new_owner(void *, uint32_t) { new_owner_calls++; }

// A descriptor closed while still registered (its owner never said) leaves
// an entry naming a number the kernel hands out again: the next owner of the
// number is watched all the same, and its events reach it.
TEST(EventLoopReuseTest, NumberOfADescriptorClosedUnforgottenServesTheNextOwner)
{
  new_owner_calls = 0;
  stop_requested = 0;
  ASSERT_TRUE(open_event_loop());
  int old_pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, old_pair), 0);
  ASSERT_TRUE(watch_descriptor(old_pair[0], EPOLLIN, on_replacement, nullptr));
  const int number = old_pair[0];
  close(old_pair[0]);
  close(old_pair[1]);

  int new_pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, new_pair), 0);
  ASSERT_EQ(new_pair[0], number) << "the number was not handed out again";
  ASSERT_TRUE(watch_descriptor(number, EPOLLIN, on_new_owner, nullptr));
  ASSERT_EQ(write(new_pair[1], "x", 1), 1);
  run_event_loop(after_first_batch);
  EXPECT_EQ(new_owner_calls, 1);

  close_event_loop();
  close(new_pair[0]);
  close(new_pair[1]);
  stop_requested = 0;
}

}  // namespace
