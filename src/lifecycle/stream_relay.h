// A streamed answer relayed to its client: each text delta goes out as a
// delta frame as soon as it is read, and the transfer is held back while a
// slow reader leaves too much output waiting, instead of the daemon holding
// an unbounded answer. The last frame is the reply a whole answer would get.
#pragma once

#include <curl/curl.h>

#include <cstddef>

#include "common/secret_mask.h"
#include "lifecycle/output_queue.h"
#include "providers/provider_entry.h"
#include "reply/reply.h"
#include "stream/stream_reader.h"

// A streamed answer pauses while this much output waits for a slow reader,
// and goes on once less than a quarter of it is left.
inline constexpr size_t STREAM_PAUSE_BYTES = 256 * 1024;
inline constexpr size_t STREAM_RESUME_BYTES = STREAM_PAUSE_BYTES / 4;

// Set reader.assembly's events and the bounds, out and fd (and the secret
// of mask, when one must not reach the client) before the first byte.
struct stream_relay {
  stream_reader reader;
  // The deltas' text on its way out: a secret in it, whole or split over
  // two deltas, goes out masked.
  piecewise_mask mask;
  output_queue *out = nullptr;  // the client's (borrowed)
  int fd = -1;                  // the client's, for debug lines
  // Where each text delta goes instead of a delta frame (an HTTP client's
  // events); false when it could not be queued. Null: delta frames.
  bool (*on_text)(void *owner, const char *text, size_t len) = nullptr;
  void *text_owner = nullptr;
  bool is_streaming = false;       // delta frames are being sent
  bool is_paused = false;          // the transfer waits for output to drain
  bool in_write_callback = false;  // libcurl is handing over answer bytes
  bool is_flushing = false;        // the client's output is being written
};

enum class relay_result {
  taken,   // the bytes are read; their frames wait in the queue
  paused,  // nothing taken: libcurl hands the same bytes over again later
  failed,  // the reader stopped (see relay->reader.status)
};

// Reads one piece of the answer, queueing a delta frame for each text it
// completes; pauses instead while STREAM_PAUSE_BYTES of output wait.
relay_result relay_stream_bytes(stream_relay *relay, const char *bytes,
                                size_t len);

// Queues text as the stream's next delta (a delta frame, or what on_text
// makes of it) as it stands, past the mask: for text that was masked
// already. False when it could not be queued.
[[nodiscard]] bool send_text_delta(stream_relay *relay, const char *text,
                                   size_t len);

// Lets a paused transfer go on once the reader has caught up. libcurl may
// hand over the bytes it held at once, which queues more frames.
void resume_stream(stream_relay *relay, CURL *easy);

// A stream that broke off: the text the mask still holds back goes out as
// the last delta. False when its frame cannot be made.
[[nodiscard]] bool release_held_text(stream_relay *relay);

// Why a stream whose body ended before its end mark fails.
inline constexpr const char *STREAM_CUT_SHORT_TEXT =
    "the answer ended before it was complete";

// The answer has ended: the last deltas are queued, and reply is filled as
// a single answer assembled from the stream would be, so it is the very
// reply a non-streamed request receives. An answer that passed max_bytes,
// or that ended before the stream said it was over, gets the error form
// ("Provider error: " and why). The reply names answered_by, the row that
// answered in place of the one asked (null: none). ok, or out_of_memory (no
// reply could be made).
[[nodiscard]] outcome final_stream_reply(stream_relay *relay,
                                         const provider_entry *row,
                                         request_class kind, long status,
                                         size_t max_bytes,
                                         const answering_row *answered_by,
                                         client_reply *reply);
