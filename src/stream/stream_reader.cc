// Joins the event parser to the assembly: each parsed event goes to the
// assembly, each text it adds to the caller. An event whose string ends in
// half a character waits for the next one, which may hold the other half.
// Owns nothing beyond the two and the event held.
#include "stream/stream_reader.h"

#include "stream/split_surrogates.h"

static bool fail(stream_reader *reader, outcome status)
{
  reader->status = status;
  return false;
}

// One event into the assembly, its text out.
static bool add_event(stream_reader *reader, const sse_event &event)
{
  stream_delta delta{"", 0};
  const outcome added = stream_assembly_add(&reader->assembly, event, &delta);
  if (added != outcome::ok) return fail(reader, added);
  if (delta.len > 0 && !reader->on_delta(reader->user, delta.text, delta.len))
    return fail(reader, outcome::stopped);
  return true;
}

static sse_event held_event(const stream_reader *reader)
{
  return {reader->held_name.text(), reader->held_name.size(),
          reader->held_data.text(), reader->held_data.size(), false};
}

// Keeps a copy of event until the next one arrives.
static bool hold(stream_reader *reader, const sse_event &event)
{
  reader->held_name.reuse();
  reader->held_data.reuse();
  if (!reader->held_name.append(event.name, event.name_len) ||
      !reader->held_data.append(event.data, event.data_len))
    return fail(reader, outcome::out_of_memory);
  reader->has_held = true;
  return true;
}

// The held event, if any, is read now.
static bool release_held(stream_reader *reader)
{
  if (!reader->has_held) return true;
  reader->has_held = false;
  return add_event(reader, held_event(reader));
}

// The parser's handler.
static bool on_event(void *user, const sse_event &event)
{
  auto *reader = static_cast<stream_reader *>(user);
  sse_event next = event;
  if (reader->has_held) {
    bool moved = false;
    const outcome joined =
        join_split_surrogates(&reader->held_data, event.data, event.data_len,
                              &reader->next_data, &moved);
    if (joined != outcome::ok) return fail(reader, joined);
    if (moved) {
      next.data = reader->next_data.text();
      next.data_len = reader->next_data.size();
    }
    if (!release_held(reader)) return false;
  }
  if (!next.is_done && ends_in_first_half(next.data, next.data_len))
    return hold(reader, next);
  return add_event(reader, next);
}

// The reader's outcome after the parser returned parsed: when on_event
// stopped the parser, the reason it set stands.
static outcome settle(stream_reader *reader, outcome parsed)
{
  reader->on_delta = nullptr;
  reader->user = nullptr;
  if (parsed != outcome::stopped) reader->status = parsed;
  return reader->status;
}

outcome stream_reader_feed(stream_reader *reader, const char *bytes, size_t len,
                           stream_delta_handler on_delta, void *user)
{
  if (reader->status != outcome::ok) return reader->status;
  reader->on_delta = on_delta;
  reader->user = user;
  return settle(reader,
                sse_parser_feed(&reader->parser, bytes, len, on_event, reader));
}

outcome stream_reader_finish(stream_reader *reader,
                             stream_delta_handler on_delta, void *user)
{
  if (reader->status != outcome::ok) return reader->status;
  reader->on_delta = on_delta;
  reader->user = user;
  outcome parsed = sse_parser_finish(&reader->parser, on_event, reader);
  // Nothing follows the last event: a half it ends in stays alone.
  if (parsed == outcome::ok && !release_held(reader)) parsed = outcome::stopped;
  return settle(reader, parsed);
}
