// The server-sent event line grammar: fields "data", "event" (others such as
// "id" and "retry" are read and ignored), comments after a leading ':',
// lines ended by CR, LF or CRLF, an event dispatched at a blank line. Owns
// the parser's buffers; borrows the bytes fed in.
#include "stream/sse_parser.h"

#include <cstring>

static constexpr char DONE_MARKER[] = "[DONE]";

static bool field_is(const char *field, size_t len, const char *name)
{
  return len == strlen(name) && memcmp(field, name, len) == 0;
}

static outcome fail(sse_parser *parser, outcome status)
{
  parser->status = status;
  return status;
}

static outcome dispatch(sse_parser *parser, sse_event_handler on_event,
                        void *user)
{
  // Without a data field there is no event; its name is forgotten too.
  if (!parser->has_data) {
    parser->name.reuse();
    return outcome::ok;
  }
  const sse_event event{
      .name = parser->name.text(),
      .name_len = parser->name.size(),
      .data = parser->data.text(),
      .data_len = parser->data.size(),
      .is_done =
          parser->data.size() == strlen(DONE_MARKER) &&
          memcmp(parser->data.data(), DONE_MARKER, parser->data.size()) == 0,
  };
  const bool go_on = on_event(user, event);
  parser->data.reuse();
  parser->name.reuse();
  parser->has_data = false;
  return go_on ? outcome::ok : fail(parser, outcome::stopped);
}

static outcome add_data(sse_parser *parser, const char *value, size_t len)
{
  const size_t separator = parser->has_data ? 1 : 0;
  if (len + separator > parser->max_bytes - parser->data.size())
    return fail(parser, outcome::too_large);
  if ((separator > 0 && !parser->data.append("\n", 1)) ||
      !parser->data.append(value, len))
    return fail(parser, outcome::out_of_memory);
  parser->has_data = true;
  return outcome::ok;
}

// One whole line, without its line end.
static outcome take_line(sse_parser *parser, const char *line, size_t len,
                         sse_event_handler on_event, void *user)
{
  if (len == 0) return dispatch(parser, on_event, user);
  if (line[0] == ':') return outcome::ok;  // a comment (a keep-alive)

  const auto *colon = static_cast<const char *>(memchr(line, ':', len));
  const size_t field_len =
      colon != nullptr ? static_cast<size_t>(colon - line) : len;
  const char *value = colon != nullptr ? colon + 1 : line + len;
  size_t value_len = len - (colon != nullptr ? field_len + 1 : field_len);
  if (value_len > 0 && value[0] == ' ') {
    value++;
    value_len--;
  }
  if (field_is(line, field_len, "data"))
    return add_data(parser, value, value_len);
  if (field_is(line, field_len, "event")) {
    parser->name.reuse();
    if (!parser->name.append(value, value_len))
      return fail(parser, outcome::out_of_memory);
  }
  return outcome::ok;
}

// The end of a line at bytes[0..len): joined to what the previous pieces
// left, or read in place when nothing is waiting.
static outcome end_line(sse_parser *parser, const char *bytes, size_t len,
                        sse_event_handler on_event, void *user)
{
  if (len > parser->max_bytes - parser->line.size())
    return fail(parser, outcome::too_large);
  if (parser->line.size() == 0)
    return take_line(parser, bytes, len, on_event, user);
  if (!parser->line.append(bytes, len))
    return fail(parser, outcome::out_of_memory);
  const outcome status = take_line(parser, parser->line.data(),
                                   parser->line.size(), on_event, user);
  parser->line.reuse();
  return status;
}

static size_t find_line_end(const char *bytes, size_t from, size_t len)
{
  while (from < len && bytes[from] != '\r' && bytes[from] != '\n') from++;
  return from;
}

outcome sse_parser_feed(sse_parser *parser, const char *bytes, size_t len,
                        sse_event_handler on_event, void *user)
{
  if (parser->status != outcome::ok || len == 0) return parser->status;
  size_t at = 0;
  if (parser->after_cr) {
    parser->after_cr = false;
    if (bytes[0] == '\n') at = 1;  // the LF of a CRLF split between pieces
  }
  while (at < len) {
    const size_t end = find_line_end(bytes, at, len);
    if (end == len) {
      // The line goes on in a later piece.
      if (len - at > parser->max_bytes - parser->line.size())
        return fail(parser, outcome::too_large);
      if (!parser->line.append(bytes + at, len - at))
        return fail(parser, outcome::out_of_memory);
      break;
    }
    const outcome status =
        end_line(parser, bytes + at, end - at, on_event, user);
    if (status != outcome::ok) return status;
    at = end + 1;
    if (bytes[end] == '\r') {
      if (at == len)
        parser->after_cr = true;
      else if (bytes[at] == '\n')
        at++;
    }
  }
  return outcome::ok;
}

outcome sse_parser_finish(sse_parser *parser, sse_event_handler on_event,
                          void *user)
{
  if (parser->status != outcome::ok) return parser->status;
  parser->after_cr = false;
  if (parser->line.size() > 0) {
    const outcome status = end_line(parser, "", 0, on_event, user);
    if (status != outcome::ok) return status;
  }
  return dispatch(parser, on_event, user);
}

sse_sniff sniff_event_stream(const char *bytes, size_t len)
{
  static constexpr const char *FIELDS[] = {"data:", "event:", "id:", ":"};
  size_t at = 0;
  while (at < len && (bytes[at] == ' ' || bytes[at] == '\t' ||
                      bytes[at] == '\r' || bytes[at] == '\n'))
    at++;
  if (at == len) return sse_sniff::undecided;
  const size_t rest = len - at;
  bool could_become_one = false;
  for (const char *field : FIELDS) {
    const size_t field_len = strlen(field);
    const size_t compared = rest < field_len ? rest : field_len;
    if (memcmp(bytes + at, field, compared) != 0) continue;
    if (compared == field_len) return sse_sniff::event_stream;
    could_become_one = true;
  }
  return could_become_one ? sse_sniff::undecided : sse_sniff::other;
}
