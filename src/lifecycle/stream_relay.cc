// A streamed answer relayed as delta frames, paced by its reader.
#include "lifecycle/stream_relay.h"

#include <cstdio>

#include "common/report.h"
#include "reply/chat_reply.h"
#include "stream/delta_frame.h"

bool send_text_delta(stream_relay *relay, const char *text, size_t len)
{
  if (relay->on_text != nullptr)
    return relay->on_text(relay->text_owner, text, len);
  sized_text payload;
  payload.text.reset(delta_frame_payload(text, len, &payload.len));
  if (!payload) return false;
  debug_log("[DEBUG] Stream frame of %zu bytes for fd=%d\n", payload.len,
            relay->fd);
  return relay->out->push(std::move(payload));
}

// masked_piece_handler: one delta frame for each piece of text that may go.
static bool queue_delta_frame(void *user, const char *text, size_t len)
{
  return send_text_delta(static_cast<stream_relay *>(user), text, len);
}

// stream_delta_handler: each text delta, through the mask.
static bool queue_delta(void *user, const char *text, size_t len)
{
  auto *relay = static_cast<stream_relay *>(user);
  return mask_piece(&relay->mask, text, len, queue_delta_frame, relay);
}

bool release_held_text(stream_relay *relay)
{
  return flush_masked_pieces(&relay->mask, queue_delta_frame, relay);
}

relay_result relay_stream_bytes(stream_relay *relay, const char *bytes,
                                size_t len)
{
  if (relay->out->bytes_waiting() >= STREAM_PAUSE_BYTES) {
    relay->is_paused = true;
    return relay_result::paused;
  }
  if (!relay->is_streaming) {
    relay->is_streaming = true;
    debug_log("[DEBUG] Streaming answer to fd=%d\n", relay->fd);
  }
  const outcome status =
      stream_reader_feed(&relay->reader, bytes, len, queue_delta, relay);
  return status == outcome::ok ? relay_result::taken : relay_result::failed;
}

void resume_stream(stream_relay *relay, CURL *easy)
{
  if (!relay->is_paused || relay->out->bytes_waiting() >= STREAM_RESUME_BYTES)
    return;
  relay->is_paused = false;
  curl_easy_pause(easy, CURLPAUSE_CONT);
}

outcome final_stream_reply(stream_relay *relay, const provider_entry *row,
                           request_class kind, long status, size_t max_bytes,
                           const answering_row *answered_by,
                           client_reply *reply)
{
  stream_reader *reader = &relay->reader;
  const outcome read = stream_reader_finish(reader, queue_delta, relay);
  if (read == outcome::out_of_memory || read == outcome::stopped ||
      !release_held_text(relay))
    return outcome::out_of_memory;
  char text[64];
  if (read != outcome::ok)
    snprintf(text, sizeof text, "answer larger than %zu bytes", max_bytes);
  // A body that ended before the stream said it was over is a cut answer:
  // it ends like a transport failure, after the deltas already sent.
  else if (!stream_assembly_is_finished(&reader->assembly))
    snprintf(text, sizeof text, "%s", STREAM_CUT_SHORT_TEXT);
  if (read != outcome::ok || !stream_assembly_is_finished(&reader->assembly)) {
    debug_log("[DEBUG] Stream to fd=%d failed: %s\n", relay->fd, text);
    return reply_to_transfer({.kind = kind,
                              .row = row,
                              .failure = text,
                              .status = status,
                              .body = nullptr,
                              .body_len = 0,
                              .has_body = false,
                              .answered_by = answered_by},
                             reply);
  }
  const json_ptr answer(stream_assembly_answer(&reader->assembly));
  if (answer == nullptr) return outcome::out_of_memory;
  const outcome built = build_chat_reply_from(
      row, status, answer.get(), nullptr, 0, reply, NO_RETRY_HINT, answered_by);
  debug_log("[DEBUG] Stream to fd=%d ended\n", relay->fd);
  return built;
}
