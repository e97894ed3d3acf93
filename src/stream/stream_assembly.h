// A streamed chat answer, put together event by event. Each event gives back
// the text it adds (shown to the client at once); at the end the assembly
// gives the answer the provider would have sent without streaming, in that
// dialect's own shape, so the final reply is built by the same code as a
// non-streamed one (and the audit record finds its usage where it always
// does). Pure: no descriptors, no clock.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/byte_buffer.h"
#include "common/outcome.h"
#include "common/owned.h"
#include "providers/provider_entry.h"
#include "stream/sse_parser.h"

// Tool calls (OpenAI-compatible) or content blocks (Anthropic) one answer may
// hold; an event naming an index at or past it is skipped.
inline constexpr size_t STREAM_MAX_PARTS = 1024;

// One tool call (OpenAI-compatible) or content block (Anthropic), by index.
struct stream_part {
  bool is_used = false;
  // Anthropic: the block as it started; OpenAI: the call's id.
  json_ptr head;
  json_ptr type;  // OpenAI: the call's type
  json_ptr name;  // OpenAI: the function's name
  // Anthropic: the block member the gathered text becomes ("text",
  // "thinking", or "input" for partial JSON); null: the block has none.
  const char *text_key = nullptr;
  byte_buffer text;  // text, thinking, partial JSON or arguments so far
};

// Starts empty for the dialect given (a velto_backend row is never streamed
// through here; it reads as openai_compatible).
struct stream_assembly {
  chat_dialect dialect = chat_dialect::openai_compatible;
  // Bound on all texts gathered together (text, refusal, each part's); at
  // most INT_MAX, json-c's string length.
  size_t max_bytes = SSE_DEFAULT_MAX_BYTES;
  // The row's stream_usage_holder: a chunk member whose "usage" counts as
  // the chunk's own when the chunk has none at its top level (borrowed).
  const char *usage_holder = nullptr;
  size_t gathered = 0;
  json_ptr event;   // the last event read; the delta handed out borrows it
  json_ptr error;   // the provider's error value, once one arrived
  json_ptr id;      // Anthropic: the message id
  json_ptr usage;   // the token counts in the dialect's own members
  json_ptr finish;  // finish_reason / stop_reason
  byte_buffer text;
  bool has_text = false;
  byte_buffer refusal;
  bool has_refusal = false;
  // OpenAI-compatible: the legacy function_call, name and arguments so far.
  json_ptr function_name;
  byte_buffer function_arguments;
  bool has_function_call = false;
  std::unique_ptr<stream_part[]> parts;  // part_count slots, by index
  size_t part_count = 0;
  size_t skipped = 0;        // events with data that is not a JSON object,
                             // or that name an unusable index
  bool is_complete = false;  // the stream's end marker arrived
};

// The text an event adds, borrowed from the assembly until its next event.
// Empty (len 0) when the event adds none.
struct stream_delta {
  const char *text;
  size_t len;
};

// Reads one event into the assembly and sets *delta: ok, too_large (the
// texts gathered passed max_bytes) or out_of_memory. Any outcome but ok ends
// the stream (the event may then be half read).
[[nodiscard]] outcome stream_assembly_add(stream_assembly *assembly,
                                          const sse_event &event,
                                          stream_delta *delta);

// True once the stream said that it is over: its end mark ("[DONE]",
// Anthropic's message_stop), a finish_reason (OpenAI-compatible), or an
// error. A stream whose body ends before that was cut short.
bool stream_assembly_is_finished(const stream_assembly *assembly);

// The answer the events so far add up to (the caller owns it): the dialect's
// non-streamed answer, or its error shape once the provider sent an error.
// Null when memory runs out.
[[nodiscard]] json_object *stream_assembly_answer(stream_assembly *assembly);
