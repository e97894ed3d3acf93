// The bytes the daemon holds for its clients, counted in all: answers being
// gathered whole and replies waiting for their clients to read them. A
// client that does not read keeps its reply in memory until its time-out;
// many such clients would hold many answers. Past VELTOD_MAX_HELD_BYTES the
// transfers gathering answers wait (libcurl's pause), and go on as the total
// falls: as replies are read, clients leave, or the time-out drops those
// that do not read. A client's first HELD_ALLOWANCE_BYTES never wait, so an
// ordinary chat is not held up by others' big answers, and one transfer at
// a time may pass the cap while the excess is in answers still being
// gathered, as only their completion can free it.
#pragma once

#include <curl/curl.h>

#include <cstddef>

// What a client may hold without ever waiting for room.
inline constexpr size_t HELD_ALLOWANCE_BYTES = 256 * 1024;

// One client's share of the count, kept in the client's record.
struct held_share {
  size_t gathering = 0;        // answer bytes gathered, as last counted
  size_t unread = 0;           // reply bytes the client has not read, likewise
  CURL *easy = nullptr;        // the transfer, while it is held back
  held_share *prev = nullptr;  // in the list of held-back transfers
  held_share *next = nullptr;
  bool is_held_back = false;
};

// Counts share's bytes as they are now. A fall in the total lets waiting
// transfers go on (from the loop, after the handler that counted).
void count_held(held_share *share, size_t gathering, size_t unread);

// Whether the answer of share's transfer easy may take more bytes now. False
// when they must wait for room: the caller pauses the transfer (its write
// callback returns CURL_WRITEFUNC_PAUSE), and it is resumed when there is.
[[nodiscard]] bool may_gather(held_share *share, CURL *easy, size_t more);

// share's transfer has ended or is ending: it no longer waits, and passes
// the cap no more.
void end_gathering(held_share *share);

// share's client is freed: its bytes leave the count.
void forget_held(held_share *share);

// The cap on the total; set once at start-up from the settings.
void set_held_cap(size_t cap);
