// Joins the event parser to the assembly: each parsed event goes to the
// assembly, each text it adds to the caller. Owns nothing beyond the two.
#include "stream/stream_reader.h"

static bool fail(stream_reader *reader, outcome status)
{
  reader->status = status;
  return false;
}

// The parser's handler: one event into the assembly, its text out.
static bool on_event(void *user, const sse_event &event)
{
  auto *reader = static_cast<stream_reader *>(user);
  stream_delta delta{"", 0};
  const outcome added = stream_assembly_add(&reader->assembly, event, &delta);
  if (added != outcome::ok) return fail(reader, added);
  if (delta.len > 0 && !reader->on_delta(reader->user, delta.text, delta.len))
    return fail(reader, outcome::stopped);
  return true;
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
  return settle(reader, sse_parser_finish(&reader->parser, on_event, reader));
}
