// The messages form's event stream, written event by event as JSON text.
#include "dialects/anthropic_messages/client_stream.h"

#include <cstdio>
#include <cstring>

#include "common/json_helpers.h"
#include "common/json_writer.h"
#include "dialects/anthropic_messages/client_answer.h"

// Builds server-sent events as JSON text at the end of a byte buffer, while client_stream carries
// between calls whether the message has begun, whether a text block is open, whether any text was
// written and which block index comes next. Text deltas open the message and one text block on
// demand. The end call closes that block, adds a refusal and the tool calls as blocks of their
// own, then writes the stop reason and message_stop. Blocks never overlap, because each is stopped
// before the next starts.
static outcome written(bool added)
{
  return added ? outcome::ok : outcome::out_of_memory;
}

// "event: name\ndata: " before an event's JSON.
static bool begin_event(byte_buffer *out, const char *name)
{
  return append_json_raw(out, "event: ") && append_json_raw(out, name) &&
         append_json_raw(out, "\ndata: ");
}

// The blank line is what ends a server-sent event; without it the next event's lines would be read
// as part of this one.
static bool end_event(byte_buffer *out) { return append_json_raw(out, "\n\n"); }

static bool append_index(byte_buffer *out, unsigned index)
{
  // Sixteen bytes hold a 32-bit unsigned at its longest, ten digits and the terminator, so
  // snprintf cuts nothing and len is the true length.
  char text[16];
  const int len = snprintf(text, sizeof text, "%u", index);
  return out->append(text, static_cast<size_t>(len));
}

// message_start with the message's names, empty content and no counts yet
// (the counts come with message_delta).
static bool append_message_start(byte_buffer *out,
                                 const client_answer_names &names)
{
  return begin_event(out, "message_start") &&
         append_json_raw(out,
                         "{\"type\":\"message_start\",\"message\":{\"id\":") &&
         append_json_string(out, names.id, strlen(names.id)) &&
         append_json_raw(out,
                         ",\"type\":\"message\",\"role\":\"assistant\","
                         "\"model\":") &&
         append_json_string(out, names.model, strlen(names.model)) &&
         append_json_raw(out,
                         ",\"content\":[],\"stop_reason\":null,"
                         "\"stop_sequence\":null,\"usage\":{\"input_tokens\":0,"
                         "\"output_tokens\":0}}}") &&
         end_event(out);
}

// content_block_start for the next block, whose JSON is block.
static bool append_block_start(client_stream *stream, byte_buffer *out,
                               const char *block_head)
{
  // Reads next_block without advancing it, so the deltas that follow carry the same index. The
  // caller's text has to close both the block and the event object, then call end_event.
  return begin_event(out, "content_block_start") &&
         append_json_raw(out, "{\"type\":\"content_block_start\",\"index\":") &&
         append_index(out, stream->next_block) &&
         append_json_raw(out, ",\"content_block\":") &&
         append_json_raw(out, block_head);
}

// Leaves the delta object open after a comma: the caller adds exactly one member, then "}}" for
// the delta and the event.
static bool append_delta_head(byte_buffer *out, unsigned index,
                              const char *delta_type)
{
  return begin_event(out, "content_block_delta") &&
         append_json_raw(out, "{\"type\":\"content_block_delta\",\"index\":") &&
         append_index(out, index) &&
         append_json_raw(out, ",\"delta\":{\"type\":\"") &&
         append_json_raw(out, delta_type) && append_json_raw(out, "\",");
}

static bool append_block_stop(client_stream *stream, byte_buffer *out)
{
  // The one place the index advances. With next_block at 0, the stop carries 0 and the following
  // block starts at 1.
  const unsigned index = stream->next_block++;
  return begin_event(out, "content_block_stop") &&
         append_json_raw(out, "{\"type\":\"content_block_stop\",\"index\":") &&
         append_index(out, index) && append_json_raw(out, "}") &&
         end_event(out);
}

// A text delta in the open text block, which starts with the first.
static bool append_text(client_stream *stream, byte_buffer *out,
                        const char *text, size_t len)
{
  if (!stream->is_text_open) {
    if (!append_block_start(stream, out,
                            "{\"type\":\"text\",\"text\":\"\"}}") ||
        !end_event(out))
      return false;
    stream->is_text_open = true;
  }
  // Unlike is_text_open, this stays true once the block is closed, which is how append_end knows
  // not to repeat the answer's text.
  stream->has_text = true;
  return append_delta_head(out, stream->next_block, "text_delta") &&
         append_json_raw(out, "\"text\":") &&
         append_json_string(out, text, len) && append_json_raw(out, "}}") &&
         end_event(out);
}

static bool close_text(client_stream *stream, byte_buffer *out)
{
  // With no open block this succeeds, writes nothing and uses up no index.
  if (!stream->is_text_open) return true;
  stream->is_text_open = false;
  return append_block_stop(stream, out);
}

outcome messages_write_stream_text(client_stream *stream,
                                   const client_answer_names &names,
                                   const char *text, size_t len,
                                   byte_buffer *out)
{
  if (!stream->has_begun) {
    if (!append_message_start(out, names)) return outcome::out_of_memory;
    stream->has_begun = true;
  }
  // An empty delta opens the message but no block, and has_text stays as it was, so the end can
  // still write the whole text.
  if (len == 0) return outcome::ok;
  return written(append_text(stream, out, text, len));
}

// One tool call as its block: the start with an empty input, the input's
// text in one delta, the stop. declined: its arguments are no JSON object.
static outcome append_tool_block(client_stream *stream, byte_buffer *out,
                                 json_object *call, size_t index)
{
  // The arguments are read into a buffer of their own first, so a declined call returns before any
  // of its block is written.
  byte_buffer input;
  const outcome read = append_tool_input(&input, call);
  if (read != outcome::ok) return read;
  const unsigned block = stream->next_block;
  // The input travels as a JSON string holding JSON text: {"a":1} is sent as "{\"a\":1}". The
  // order of the chain matters, since append_block_stop moves next_block on. After streamed text
  // at index 0, two calls take indexes 1 and 2.
  return written(append_block_start(stream, out, "{\"type\":\"tool_use\",") &&
                 append_tool_use_names(out, call, index) &&
                 append_json_raw(out, ",\"input\":{}}}") && end_event(out) &&
                 append_delta_head(out, block, "input_json_delta") &&
                 append_json_raw(out, "\"partial_json\":") &&
                 append_json_string(out, input.text(), input.size()) &&
                 append_json_raw(out, "}}") && end_event(out) &&
                 append_block_stop(stream, out));
}

// What the text deltas did not carry, then the stop reason and counts.
static outcome append_end(client_stream *stream, const chat_answer &answer,
                          const client_answer_names &names, byte_buffer *out)
{
  if (!stream->has_text && answer.text.len > 0 &&
      !append_text(stream, out, answer.text.data(), answer.text.len))
    return outcome::out_of_memory;
  // The streamed text ends here, so a refusal gets a block of its own rather than running on from
  // it.
  if (!close_text(stream, out)) return outcome::out_of_memory;
  json_object *refusal = answer.refusal.get();
  if (is_string(refusal) &&
      (!append_text(stream, out, json_object_get_string(refusal),
                    static_cast<size_t>(json_object_get_string_len(refusal))) ||
       !close_text(stream, out)))
    return outcome::out_of_memory;
  json_object *calls = answer.tool_calls.get();
  // Tool calls that are absent or not an array count as none, and the stream goes straight to its
  // stop reason.
  const size_t count = json_object_is_type(calls, json_type_array)
                           ? json_object_array_length(calls)
                           : 0;
  for (size_t i = 0; i < count; i++) {
    const outcome status =
        append_tool_block(stream, out, json_object_array_get_idx(calls, i), i);
    if (status != outcome::ok) return status;
  }
  return written(
      begin_event(out, "message_delta") &&
      append_json_raw(
          out, "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":") &&
      append_json_string(out, messages_stop_reason(answer),
                         strlen(messages_stop_reason(answer))) &&
      append_json_raw(out, ",\"stop_sequence\":null}") &&
      append_messages_usage(out, answer, names) && append_json_raw(out, "}") &&
      end_event(out) && begin_event(out, "message_stop") &&
      append_json_raw(out, "{\"type\":\"message_stop\"}") && end_event(out));
}

outcome messages_write_stream_end(client_stream *stream,
                                  const chat_answer &answer,
                                  const client_answer_names &names,
                                  byte_buffer *out)
{
  // Written apart, so that a refused tool call leaves nothing half sent and
  // the stream's state as it was.
  client_stream state = *stream;
  byte_buffer events;
  // An answer that streamed nothing, such as one with only tool calls, gets its message_start
  // here.
  if (!state.has_begun) {
    if (!append_message_start(&events, names)) return outcome::out_of_memory;
    state.has_begun = true;
  }
  const outcome status = append_end(&state, answer, names, &events);
  if (status != outcome::ok) return status;
  // The events reach out in one append, and the caller's state changes only after it succeeds.
  if (!out->append(events.data(), events.size())) return outcome::out_of_memory;
  *stream = state;
  return outcome::ok;
}

outcome messages_write_stream_error(client_stream *stream, long status,
                                    const char *message, byte_buffer *out)
{
  // No content_block_stop is written for a text block cut short; clearing the flag keeps a later
  // call from treating it as open.
  stream->is_text_open = false;
  return written(begin_event(out, "error") &&
                 messages_write_error(status, message, out) == outcome::ok &&
                 end_event(out));
}

outcome messages_write_stream_ping(client_stream *, byte_buffer *out)
{
  // Neither reads nor changes the state, so a ping can come before message_start or between the
  // deltas of an open block.
  return written(begin_event(out, "ping") &&
                 append_json_raw(out, "{\"type\":\"ping\"}") && end_event(out));
}
