// Inside the stream assembly: what each dialect's reader needs from the
// shared part, and what the shared part calls in each dialect. Not for use
// outside src/stream.
#pragma once

#include <cstdint>

#include "stream/stream_assembly.h"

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

// Each dialect reads its events (a parsed JSON object, borrowed) and builds
// its answer.
[[nodiscard]] outcome openai_chunk_add(stream_assembly *assembly,
                                       json_object *chunk, stream_delta *delta);
json_object *openai_answer(stream_assembly *assembly);
[[nodiscard]] outcome anthropic_event_add(stream_assembly *assembly,
                                          json_object *event,
                                          stream_delta *delta);
json_object *anthropic_answer(stream_assembly *assembly);
