// Runs libcurl's multi handle inside the epoll loop, as a loop client like
// any other: libcurl's sockets are registered with the bridge's handler, and
// its one timeout is an entry on the loop's deadline list. A socket's state
// is a small record handed to libcurl (curl_multi_assign) and to the loop as
// the registration's owner, so the loop's table is the one descriptor table.
// Owns those records; borrows the multi handle. The libcurl callbacks run
// nested inside libcurl calls and never call back into the engine; whatever
// must happen to a transfer because of them waits for check_transfers, and a
// timeout libcurl wants at once waits until the bridge's own call into
// libcurl has returned.
#include "loop/transfer_bridge.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "common/report.h"
#include "loop/deadlines.h"
#include "loop/event_loop.h"

namespace {

// What the bridge knows of one of libcurl's sockets, from libcurl's first
// request about it to its CURL_POLL_REMOVE, or for a connection's socket
// parked between transfers, to its close.
struct socket_state {
  curl_socket_t fd;
  CURL *easy;         // the transfer that last asked about the socket
  bool error_handed;  // an error or hang-up went to libcurl since then
  curl_off_t moved;   // easy's bytes sent and received at that moment
  uint32_t interest;  // the directions libcurl asked for
  bool is_out_muted;  // output left out of the watch: it moved nothing
  // The socket of a connection that carried a request: a transfer past
  // on_transfer_prereq asked about it. libcurl closes such a socket through
  // on_transfer_close_socket, so when libcurl lets it go between transfers
  // it stays watched (parked), and the next transfer on the connection costs
  // no epoll_ctl to watch it again. Any other socket (one of a connection
  // still being set up) may be closed by libcurl without a word, a given-up
  // attempt's before its CURL_POLL_REMOVE even: its registration and record
  // end with that CURL_POLL_REMOVE, before the number can come back.
  bool is_established;
  bool is_parked;
  socket_state *prev;  // every record, for timeouts and the close
  socket_state *next;
};

// A transfer the bridge must end itself once libcurl has returned.
struct doomed_transfer {
  CURL *easy;
  CURLcode result;
  const char *why;
};

}  // namespace

static constexpr const char *UNWATCHABLE_TEXT =
    "the provider connection could not be watched";
static constexpr const char *STUCK_TEXT =
    "the provider connection failed and the transfer made no progress";

// Timeout actions run back to back before the rest waits for the next pass
// of the loop, so that other clients are served meanwhile.
static constexpr int DUE_ROUNDS = 4;
// Few doomed transfers at a time: at most one per socket libcurl changes in
// one call.
static constexpr size_t DOOMED_CAPACITY = 64;

// The bridge's whole state, in one place.
static struct {
  CURLM *engine;            // borrowed from open_transfer_bridge's caller
  deadline engine_timeout;  // libcurl's one timeout
  // libcurl asked for its timeout action at once, from inside a call the
  // bridge made (depth > 0): it runs when that call has returned.
  bool is_timeout_due;
  int depth;
  socket_state *all_sockets;
  // One record kept back when its socket goes: with one connection, libcurl
  // lets the socket go after each transfer and asks again for the next.
  socket_state *spare_state;
  size_t muted_count;  // sockets whose output is left out of the watch
  doomed_transfer doomed[DOOMED_CAPACITY];
  size_t doomed_count;
  // The limits set_transfer_limits gave, in milliseconds; 0: none.
  int64_t queue_limit_ms;
  int64_t run_limit_ms;
} bridge;

static void doom(CURL *easy, const char *why,
                 CURLcode result = CURLE_COULDNT_CONNECT)
{
  for (size_t i = 0; i < bridge.doomed_count; i++)
    if (bridge.doomed[i].easy == easy) return;
  // Full: the transfer's own time limit ends it.
  if (bridge.doomed_count < DOOMED_CAPACITY)
    bridge.doomed[bridge.doomed_count++] = {easy, result, why};
}

// A new record for socket s, linked in; null when memory runs out.
static socket_state *new_state(curl_socket_t s)
{
  auto *state = bridge.spare_state;
  bridge.spare_state = nullptr;
  if (state == nullptr)
    state = static_cast<socket_state *>(malloc(sizeof(socket_state)));
  if (state == nullptr) return nullptr;
  *state = {};
  state->fd = s;
  state->next = bridge.all_sockets;
  if (bridge.all_sockets != nullptr) bridge.all_sockets->prev = state;
  bridge.all_sockets = state;
  return state;
}

// Bytes easy has sent and received so far: what tells a transfer that moves
// from one that is stuck.
static curl_off_t bytes_moved(CURL *easy)
{
  curl_off_t sent = 0;
  curl_off_t received = 0;
  curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
  curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
  return sent + received;
}

static void on_engine_socket(void *owner, uint32_t events);

// The record of the socket the loop watches as s for the bridge; null when
// libcurl has let s go (or it was given up as stuck).
static socket_state *watched_state(curl_socket_t s)
{
  return static_cast<socket_state *>(watched_owner(s, on_engine_socket));
}

// Back to what a socket nobody has asked about yet is (the interest it is
// watched with stays).
static void clear_state(socket_state *state)
{
  if (state->is_out_muted) bridge.muted_count--;
  state->easy = nullptr;
  state->error_handed = false;
  state->moved = 0;
  state->is_out_muted = false;
}

// The record of a connection's socket s parked between transfers, or null.
static socket_state *parked_state(curl_socket_t s)
{
  for (socket_state *state = bridge.all_sockets; state != nullptr;
       state = state->next)
    if (state->is_parked && state->fd == s) return state;
  return nullptr;
}

static void free_state(socket_state *state)
{
  // Its registration ends with it: the loop never holds a record that is
  // gone.
  if (watched_state(state->fd) == state) forget_descriptor(state->fd);
  clear_state(state);
  (state->prev != nullptr ? state->prev->next : bridge.all_sockets) =
      state->next;
  if (state->next != nullptr) state->next->prev = state->prev;
  if (bridge.spare_state == nullptr)
    bridge.spare_state = state;
  else
    free(state);
}

// No socket record names easy any more: it is leaving the engine. The
// records are few (one per provider connection, and a connection carries
// many transfers), so a walk costs less than asking libcurl which socket is
// the transfer's.
static void forget_transfer(CURL *easy)
{
  for (socket_state *state = bridge.all_sockets; state != nullptr;
       state = state->next)
    if (state->easy == easy) clear_state(state);
}

static transfer_owner *owner_of(CURL *easy)
{
  void *owner = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
  return static_cast<transfer_owner *>(owner);
}

// s is closed (or about to be, by on_transfer_close_socket): its
// registration ends at once, without a system call, as the close takes it
// out of the epoll set. A parked record goes with it; one libcurl still
// holds (it sent no CURL_POLL_REMOVE yet) stays for that CURL_POLL_REMOVE,
// which then frees it instead of parking it.
static void descriptor_closed(socket_state *state)
{
  if (watched_state(state->fd) == state) forget_closing_descriptor(state->fd);
  if (state->is_parked) {
    free_state(state);
    return;
  }
  clear_state(state);
  state->is_established = false;
}

// The transfer's clock stops: it waits for nothing more.
static void stop_clock(transfer_owner *owner)
{
  if (owner == nullptr) return;
  disarm_deadline(&owner->clock);
  if (owner->clock.left_queue_ms < 0)
    owner->clock.left_queue_ms = monotonic_ms();
}

// Takes easy out of the engine and tells its owner.
static void finish(CURL *easy, CURLcode result, const char *failure)
{
  transfer_owner *owner = owner_of(easy);
  stop_clock(owner);
  forget_transfer(easy);
  curl_multi_remove_handle(bridge.engine, easy);
  if (owner != nullptr) owner->on_done(owner->owner, result, failure);
}

static int engine_bits(uint32_t events)
{
  int bits = 0;
  if (events & EPOLLIN) bits |= CURL_CSELECT_IN;
  if (events & EPOLLOUT) bits |= CURL_CSELECT_OUT;
  if (events & (EPOLLERR | EPOLLHUP)) bits |= CURL_CSELECT_ERR;
  return bits;
}

// Watches the socket again for every direction libcurl asked for.
static void unmute_output(socket_state *state)
{
  if (!state->is_out_muted) return;
  state->is_out_muted = false;
  bridge.muted_count--;
  // Fails only for a socket the bridge no longer watches (given up as
  // stuck): nothing to restore then.
  static_cast<void>(change_interest(state->fd, state->interest));
}

// libcurl asked to write on s, was told it can, and moved no byte: it has
// nothing it may send yet (an HTTP/2 stream whose send window the peer keeps
// closed). Watching for output now would wake the loop on every pass until
// something arrives; so only input is watched until then.
static void mute_output(socket_state *state)
{
  if (state->is_out_muted ||
      !change_interest(state->fd, state->interest & ~EPOLLOUT))
    return;
  state->is_out_muted = true;
  bridge.muted_count++;
}

static void run_timeout_action()
{
  // A timeout may change what a transfer has to send: every direction is
  // watched again.
  for (socket_state *state = bridge.all_sockets;
       bridge.muted_count > 0 && state != nullptr; state = state->next)
    unmute_output(state);
  int running = 0;
  curl_multi_socket_action(bridge.engine, CURL_SOCKET_TIMEOUT, 0, &running);
  check_transfers();
}

// Runs the timeout action libcurl asked for at once during the bridge's
// call; called as that call ends, when libcurl is no longer on the stack.
static void run_due_timeouts()
{
  for (int round = 0; bridge.is_timeout_due && round < DUE_ROUNDS; round++) {
    bridge.is_timeout_due = false;
    run_timeout_action();
  }
  if (bridge.is_timeout_due) {
    bridge.is_timeout_due = false;
    arm_deadline(&bridge.engine_timeout, 0);
  }
}

// Every handler and call of the bridge that enters libcurl goes through
// here, so that a timeout asked for at once runs as it returns.
struct bridge_call {
  bridge_call() { bridge.depth++; }
  ~bridge_call()
  {
    // Still counted as inside: a timeout the due ones ask for at once is
    // run by the same rounds.
    if (bridge.depth == 1) run_due_timeouts();
    bridge.depth--;
  }
  bridge_call(const bridge_call &) = delete;
  bridge_call &operator=(const bridge_call &) = delete;
};

static void on_engine_socket(void *owner, uint32_t events)
{
  const bridge_call call;
  // The loop delivers only to the registration the event was raised for, so
  // the record is alive: libcurl's CURL_POLL_REMOVE forgets the descriptor
  // before the record goes.
  socket_state *state = static_cast<socket_state *>(owner);
  const curl_socket_t s = state->fd;
  if (state->is_parked) {
    // An idle connection stirs (the provider closes it, say). libcurl reads
    // it only when a transfer wants it again; until then the socket is not
    // watched, or a level-triggered event would wake every pass.
    forget_descriptor(s);
    return;
  }
  // Whatever arrives may be what lets libcurl send again.
  if ((events & ~EPOLLOUT) != 0) unmute_output(state);
  if ((events & (EPOLLERR | EPOLLHUP)) && state->easy != nullptr) {
    const curl_off_t moved = bytes_moved(state->easy);
    // libcurl had its chance to act on the failure, kept the socket as it
    // was and moved no byte: watching it again would wake the loop on every
    // pass for ever.
    if (state->error_handed && moved == state->moved) {
      forget_descriptor(s);
      doom(state->easy, STUCK_TEXT);
      check_transfers();
      return;
    }
    state->error_handed = true;
    state->moved = moved;
  }
  CURL *const writer = events == EPOLLOUT ? state->easy : nullptr;
  const curl_off_t moved_before = writer != nullptr ? bytes_moved(writer) : 0;
  int running = 0;
  curl_multi_socket_action(bridge.engine, s, engine_bits(events), &running);
  // Looked up again: libcurl may have let the socket go or changed what it
  // asked for (which clears the mute) during the action.
  state = watched_state(s);
  if (writer != nullptr && state != nullptr && state->easy == writer &&
      bytes_moved(writer) == moved_before)
    mute_output(state);
  check_transfers();
}

static void on_engine_timeout(deadline *)
{
  const bridge_call call;
  run_timeout_action();
}

uint32_t transfer_interest(int what)
{
  // Only the directions asked for: a socket watched for output while it is
  // writable (nearly always) would wake the loop on every pass.
  switch (what) {
    case CURL_POLL_IN:
      return EPOLLIN;
    case CURL_POLL_OUT:
      return EPOLLOUT;
    case CURL_POLL_INOUT:
      return EPOLLIN | EPOLLOUT;
    default:
      return 0;
  }
}

// Every record of s hears that its descriptor is closed.
static void forget_closed_number(curl_socket_t s)
{
  socket_state *state = bridge.all_sockets;
  while (state != nullptr) {
    socket_state *const next = state->next;
    if (state->fd == s) descriptor_closed(state);
    state = next;
  }
}

// CURLMOPT_SOCKETFUNCTION
int on_transfer_socket(CURL *easy, curl_socket_t s, int what,
                       [[maybe_unused]] void *multi_data,
                       void *socket_data) noexcept
{
  // The record libcurl keeps for s, assigned on its first request.
  auto *state = static_cast<socket_state *>(socket_data);
  if (what == CURL_POLL_REMOVE) {
    // Null: the bridge never kept s for libcurl (it could not be watched).
    if (state == nullptr) return 0;
    if (state->is_established) {
      // Watched as it was until the next transfer or its close.
      clear_state(state);
      state->is_parked = true;
      return 0;
    }
    // Unwatched first: a given-up attempt's socket may be closed already.
    free_state(state);
    return 0;
  }
  if (state == nullptr) {
    // libcurl forgot its record when it let the socket go: a parked
    // connection's, or none.
    state = parked_state(s);
    const bool is_new = state == nullptr;
    if (is_new) state = new_state(s);
    if (state == nullptr ||
        curl_multi_assign(bridge.engine, s, state) != CURLM_OK) {
      if (is_new && state != nullptr) free_state(state);
      // A parked record stays, unwatched, for the next transfer or its
      // close.
      if (!is_new && watched_state(s) == state) forget_descriptor(s);
      doom(easy, UNWATCHABLE_TEXT);
      return 0;
    }
  }
  state->is_parked = false;
  // A new request from libcurl is progress: an error may be handed again,
  // and output is watched if asked for.
  clear_state(state);
  if (!state->is_established) {
    const transfer_owner *owner = owner_of(easy);
    state->is_established = owner != nullptr && owner->clock.has_connection;
  }
  // Level-triggered. With no directions the descriptor stays registered:
  // epoll still reports error and hang-up for it.
  const uint32_t events = transfer_interest(what);
  state->easy = easy;
  state->interest = events;
  const bool is_watched = watched_state(s) == state;
  if (!(is_watched && change_interest(s, events)) &&
      !watch_descriptor(s, events, on_engine_socket, state)) {
    debug_log("[WARN] Cannot watch provider socket %d\n", s);
    doom(easy, UNWATCHABLE_TEXT);
  }
  return 0;
}

// CURLMOPT_TIMERFUNCTION
int on_transfer_timer([[maybe_unused]] CURLM *multi, long timeout_ms,
                      [[maybe_unused]] void *user_data) noexcept
{
  // One timeout for the whole engine: a new value replaces the previous one.
  bridge.is_timeout_due = false;
  if (timeout_ms < 0) {
    disarm_deadline(&bridge.engine_timeout);
  } else if (timeout_ms == 0 && bridge.depth > 0) {
    // Due now, asked for inside the bridge's own call: run as it returns,
    // never inside this callback, and without setting the timer.
    disarm_deadline(&bridge.engine_timeout);
    bridge.is_timeout_due = true;
  } else {
    // Set on the timer only when it falls due before whatever is set there.
    arm_deadline(&bridge.engine_timeout, timeout_ms);
  }
  return 0;
}

// A limit ran out: the transfer ends with libcurl's own code for it, and
// words in libcurl's manner that say which limit.
static void on_clock_due(deadline *entry)
{
  const bridge_call call;
  auto *clock = static_cast<transfer_clock *>(entry);
  transfer_owner *owner = clock->owner;
  const int64_t now = monotonic_ms();
  if (clock->left_queue_ms < 0) {
    snprintf(owner->failure_text, sizeof owner->failure_text,
             "Operation timed out after %" PRId64
             " milliseconds waiting for a connection to the provider",
             now - clock->queued_ms);
  } else {
    curl_off_t received = 0;
    curl_easy_getinfo(clock->easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
    snprintf(owner->failure_text, sizeof owner->failure_text,
             "Operation timed out after %" PRId64
             " milliseconds with %" CURL_FORMAT_CURL_OFF_T " bytes received",
             now - clock->left_queue_ms, received);
  }
  doom(clock->easy, owner->failure_text, CURLE_OPERATION_TIMEDOUT);
  check_transfers();
}

// The transfer left the queue: its own limit runs from now.
static void leave_queue(transfer_owner *owner)
{
  if (owner == nullptr || owner->clock.left_queue_ms >= 0) return;
  owner->clock.left_queue_ms = monotonic_ms();
  if (bridge.run_limit_ms > 0)
    arm_deadline(&owner->clock, bridge.run_limit_ms);
  else
    disarm_deadline(&owner->clock);
}

curl_socket_t on_transfer_open_socket(void *data, curlsocktype,
                                      curl_sockaddr *address) noexcept
{
  auto *owner = static_cast<transfer_owner *>(data);
  leave_queue(owner);
  // A connection is being set up: its sockets are not established until
  // the transfer's request goes out.
  if (owner != nullptr) owner->clock.has_connection = false;
  const curl_socket_t s = socket(
      address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  // The kernel hands out only a free number: a record still kept for it
  // names a socket libcurl closed without a word.
  if (s >= 0) forget_closed_number(s);
  return s;
}

int on_transfer_close_socket(void *, curl_socket_t s) noexcept
{
  forget_closed_number(s);
  return close(s);
}

int on_transfer_prereq(void *data, char *, char *, int, int) noexcept
{
  auto *owner = static_cast<transfer_owner *>(data);
  leave_queue(owner);
  if (owner != nullptr) owner->clock.has_connection = true;
  return CURL_PREREQFUNC_OK;
}

void set_transfer_limits(int64_t queue_ms, int64_t run_ms)
{
  bridge.queue_limit_ms = queue_ms;
  bridge.run_limit_ms = run_ms;
}

int64_t transfer_queue_ms(const transfer_owner &owner)
{
  const int64_t left = owner.clock.left_queue_ms >= 0
                           ? owner.clock.left_queue_ms
                           : monotonic_ms();
  return left - owner.clock.queued_ms;
}

// The clock of a transfer about to be added: the wait for a connection is
// timed from now.
static void start_clock(CURL *easy)
{
  transfer_owner *owner = owner_of(easy);
  if (owner == nullptr) return;
  transfer_clock &clock = owner->clock;
  disarm_deadline(&clock);
  clock.owner = owner;
  clock.easy = easy;
  clock.on_due = on_clock_due;
  clock.queued_ms = monotonic_ms();
  clock.left_queue_ms = -1;
  clock.has_connection = false;
  if (bridge.queue_limit_ms > 0) arm_deadline(&clock, bridge.queue_limit_ms);
}

void open_transfer_bridge(CURLM *multi)
{
  bridge.engine = multi;
  bridge.engine_timeout.on_due = on_engine_timeout;
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, on_transfer_socket);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, on_transfer_timer);
}

void close_transfer_bridge()
{
  disarm_deadline(&bridge.engine_timeout);
  bridge.is_timeout_due = false;
  while (bridge.all_sockets != nullptr) free_state(bridge.all_sockets);
  free(bridge.spare_state);
  bridge.spare_state = nullptr;
  bridge.muted_count = 0;
  bridge.engine = nullptr;
}

bool start_transfer(CURL *easy)
{
  const bridge_call call;
  start_clock(easy);
  if (curl_multi_add_handle(bridge.engine, easy) != CURLM_OK) {
    stop_clock(owner_of(easy));
    return false;
  }
  // One kick starts the transfer (it is the timeout action libcurl asks for
  // on adding a handle); one that ends at once (a refused local connection)
  // is answered by the drain.
  bridge.is_timeout_due = false;
  int running = 0;
  curl_multi_socket_action(bridge.engine, CURL_SOCKET_TIMEOUT, 0, &running);
  check_transfers();
  return true;
}

void abort_transfer(CURL *easy)
{
  for (size_t i = 0; i < bridge.doomed_count; i++)
    if (bridge.doomed[i].easy == easy)
      bridge.doomed[i] = bridge.doomed[--bridge.doomed_count];
  stop_clock(owner_of(easy));
  forget_transfer(easy);
  curl_multi_remove_handle(bridge.engine, easy);
}

void check_transfers()
{
  // Transfers the bridge ends itself go first: their sockets are gone from
  // the loop, so nothing else would ever end them.
  while (bridge.doomed_count > 0) {
    const doomed_transfer victim = bridge.doomed[--bridge.doomed_count];
    finish(victim.easy, victim.result, victim.why);
  }
  for (;;) {
    int messages_left = 0;
    CURLMsg *message = curl_multi_info_read(bridge.engine, &messages_left);
    if (message == nullptr) return;
    if (message->msg != CURLMSG_DONE) continue;
    // The message is gone once its handle is removed: take what it says now.
    finish(message->easy_handle, message->data.result, nullptr);
  }
}
