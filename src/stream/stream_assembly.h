// A streamed chat answer, put together event by event. Each event gives back
// the text it adds (shown to the client at once); at the end the assembly
// gives the answer the provider would have sent without streaming, in its
// dialect's own shape, so the final reply is built by the same code as a
// non-streamed one (and the audit record finds its usage where it always
// does). Pure: no descriptors, no clock.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/byte_buffer.h"
#include "common/json_helpers.h"
#include "common/outcome.h"
#include "common/owned.h"
#include "stream/sse_parser.h"

// Tool calls or content blocks one answer may hold; an event naming an
// index at or past it is skipped.
inline constexpr size_t STREAM_MAX_PARTS = 1024;

// One part of the answer by index: a tool call of the chat-completions
// form, or a content block of the messages form.
struct stream_part {
  bool is_used = false;
  // A content block as it started, or a tool call's id.
  json_ptr head;
  json_ptr type;  // a tool call's type
  json_ptr name;  // a tool call's function name
  // The block member the gathered text becomes ("text", "thinking", or
  // "input" for partial JSON); null: the block has none.
  const char *text_key = nullptr;
  byte_buffer text;  // text, thinking, partial JSON or arguments so far
};

struct stream_assembly;

// The text an event adds, borrowed from the assembly until its next event.
// Empty (len 0) when the event adds none.
struct stream_delta {
  const char *text;
  size_t len;
};

// How one dialect's events read; the row's dialect gives it
// (dialects/dialect.h).
struct stream_events {
  // Reads one event (a parsed JSON object, borrowed) into the assembly and
  // sets *delta; see stream_assembly_add.
  outcome (*add)(stream_assembly *assembly, json_object *event,
                 stream_delta *delta);
  // The dialect's non-streamed answer the events so far add up to, or its
  // error shape once the provider sent an error; see stream_assembly_answer.
  json_object *(*answer)(stream_assembly *assembly);
  // True when a finish reason ends the stream as its end mark does; false
  // when the finish reason comes before the events that still belong to it.
  bool ends_at_finish_reason;
};

// The events of the chat-completions form, which an assembly reads unless
// told otherwise (defined with that dialect, in dialects/openai_chat/).
extern const stream_events OPENAI_CHAT_EVENTS;

// Starts empty, reading the events given (set before the first event).
struct stream_assembly {
  const stream_events *events = &OPENAI_CHAT_EVENTS;
  // Bound on all texts gathered together (text, refusal, each part's); at
  // most INT_MAX, json-c's string length.
  size_t max_bytes = SSE_DEFAULT_MAX_BYTES;
  // The row's stream_usage_holder: a chunk member whose "usage" counts as
  // the chunk's own when the chunk has none at its top level (borrowed).
  const char *usage_holder = nullptr;
  size_t gathered = 0;
  json_ptr event;   // the last event read; the delta handed out borrows it
  json_ptr error;   // the provider's error value, once one arrived
  json_ptr id;      // the answer's id, where the events name it
  json_ptr usage;   // the token counts in the dialect's own members
  json_ptr finish;  // the finish reason, in the dialect's own words
  byte_buffer text;
  bool has_text = false;
  byte_buffer refusal;
  bool has_refusal = false;
  // The legacy single function call: its name and arguments so far.
  json_ptr function_name;
  byte_buffer function_arguments;
  bool has_function_call = false;
  std::unique_ptr<stream_part[]> parts;  // part_count slots, by index
  size_t part_count = 0;
  size_t skipped = 0;        // events with data that is not a JSON object,
                             // or that name an unusable index
  bool is_complete = false;  // the stream's end marker arrived
};

// Reads one event into the assembly and sets *delta: ok, too_large (the
// texts gathered passed max_bytes) or out_of_memory. Any outcome but ok ends
// the stream (the event may then be half read).
[[nodiscard]] outcome stream_assembly_add(stream_assembly *assembly,
                                          const sse_event &event,
                                          stream_delta *delta);

// True once the stream said that it is over: its end mark, a finish reason
// where that ends it, or an error. A stream whose body ends before that was
// cut short.
bool stream_assembly_is_finished(const stream_assembly *assembly);

// The answer the events so far add up to (the caller owns it): the dialect's
// non-streamed answer, or its error shape once the provider sent an error.
// Null when memory runs out.
[[nodiscard]] json_object *stream_assembly_answer(stream_assembly *assembly);

// ---- for the dialects' event readers ----------------------------------------

// The part at index in *part, made when new; declined when index is not in
// [0, STREAM_MAX_PARTS).
[[nodiscard]] outcome stream_part_at(stream_assembly *assembly, int64_t index,
                                     stream_part **part);

// text (len bytes) read as one JSON value by the strict reader
// (common/json_reader.h). ok: *value holds it, or null when the text is not
// strict JSON or is JSON null; out_of_memory.
outcome stream_parse_json(const char *text, size_t len, json_ptr *value);

// Appends a JSON string's bytes to buffer (one of the assembly's), within
// the assembly's bound.
[[nodiscard]] outcome gather(stream_assembly *assembly, byte_buffer *buffer,
                             json_object *string);

// A JSON string holding buffer's bytes; null when memory runs out.
json_object *new_json_string(const byte_buffer &buffer);

// Adds a shared reference to a kept value under key; nothing when the value
// is null. False when memory runs out.
[[nodiscard]] inline bool add_kept(json_object *object, const char *key,
                                   const json_ptr &value)
{
  return value == nullptr ||
         add_member(object, key, json_object_get(value.get()));
}
