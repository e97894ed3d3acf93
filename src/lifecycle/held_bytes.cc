// The count of bytes held for clients, the transfers waiting for room, and
// the one transfer that may pass the cap.
#include "lifecycle/held_bytes.h"

#include <cstdint>

#include "common/report.h"
#include "loop/deadlines.h"

static struct {
  size_t cap = SIZE_MAX;
  size_t gathering = 0;  // all clients'
  size_t unread = 0;
  // The transfer that may pass the cap: the excess is in answers being
  // gathered, which only their completion frees.
  const held_share *passing = nullptr;
  held_share *first_held_back = nullptr;  // waiting for room, oldest first
  held_share *last_held_back = nullptr;
  deadline resume_due{};
} held;

void set_held_cap(size_t cap) { held.cap = cap; }

static size_t held_total() { return held.gathering + held.unread; }

// Whether a transfer may pass the cap now: none does, and the replies
// waiting for their clients are below it (past it, clients that do not read
// hold the memory, and only they can free it, by reading or leaving).
static bool may_pass_cap()
{
  return held.passing == nullptr && held.unread < held.cap;
}

static void leave_held_back_list(held_share *share)
{
  if (!share->is_held_back) return;
  (share->prev != nullptr ? share->prev->next : held.first_held_back) =
      share->next;
  (share->next != nullptr ? share->next->prev : held.last_held_back) =
      share->prev;
  share->prev = share->next = nullptr;
  share->is_held_back = false;
  share->easy = nullptr;
}

// Lets waiting transfers go on, oldest first, while there is room. libcurl
// hands a resumed transfer the bytes it held at once; one that has to wait
// again goes to the end of the list, and the walk stops there.
static void on_resume_due(deadline *)
{
  while (held.first_held_back != nullptr &&
         (held_total() < held.cap || may_pass_cap())) {
    held_share *share = held.first_held_back;
    CURL *easy = share->easy;
    leave_held_back_list(share);
    curl_easy_pause(easy, CURLPAUSE_CONT);
    if (share->is_held_back) break;
  }
}

static void resume_soon()
{
  if (held.first_held_back == nullptr || held.resume_due.is_armed) return;
  held.resume_due.on_due = on_resume_due;
  arm_deadline(&held.resume_due, 0);
}

void count_held(held_share *share, size_t gathering, size_t unread)
{
  const size_t before = held_total();
  held.gathering = held.gathering - share->gathering + gathering;
  held.unread = held.unread - share->unread + unread;
  share->gathering = gathering;
  share->unread = unread;
  if (held_total() < before) resume_soon();
}

bool may_gather(held_share *share, CURL *easy, size_t more)
{
  if (share->gathering + share->unread + more <= HELD_ALLOWANCE_BYTES ||
      held_total() + more <= held.cap || held.passing == share)
    return true;
  if (may_pass_cap()) {
    held.passing = share;
    return true;
  }
  if (!share->is_held_back) {
    debug_log("[DEBUG] Held bytes at their cap (%zu): an answer waits\n",
              held.cap);
    share->is_held_back = true;
    share->easy = easy;
    share->prev = held.last_held_back;
    (held.last_held_back != nullptr ? held.last_held_back->next
                                    : held.first_held_back) = share;
    held.last_held_back = share;
  }
  return false;
}

void end_gathering(held_share *share)
{
  leave_held_back_list(share);
  if (held.passing != share) return;
  held.passing = nullptr;
  // Another may pass the cap now.
  resume_soon();
}

void forget_held(held_share *share)
{
  end_gathering(share);
  count_held(share, 0, 0);
}
