// HTTP/1.1 requests read with http_parser. The parser's callbacks fill the
// request; the rules it leaves to its user are checked once the head is
// complete.
#include "http/request_reader.h"

#include <cstring>

namespace {

// What a callback returns to stop the parser: not 1 or 2, which
// on_headers_complete returns to say that no body follows.
constexpr int CALLBACK_FAILED = -1;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

char lower(char c)
{
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view text, std::string_view lower_word)
{
  if (text.size() != lower_word.size()) return false;
  for (size_t i = 0; i < text.size(); i++)
    if (lower(text[i]) != lower_word[i]) return false;
  return true;
}

http_request_reader *reader_of(http_parser *parser)
{
  return static_cast<http_request_reader *>(parser->data);
}

int refuse(http_request_reader *reader, int status, const char *why)
{
  reader->refusal_status = status;
  reader->refusal_why = why;
  return CALLBACK_FAILED;
}

int out_of_memory(http_request_reader *reader)
{
  return refuse(reader, 500, "out of memory");
}

// A control character (a tab aside), which no field value or target holds,
// and which would cut the texts the daemon keeps of them.
bool has_control(const char *at, size_t len)
{
  for (size_t i = 0; i < len; i++) {
    const auto c = static_cast<unsigned char>(at[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

// Counts len more head bytes; false (refused) past the limit.
bool count_head_bytes(http_request_reader *reader, size_t len)
{
  reader->head_bytes += len;
  return reader->head_bytes <= HTTP_MAX_HEAD_BYTES;
}

// The name just read is whole: it may not hold a blank (a space before the
// colon), which some parsers would still take for the field it spells.
int end_name(http_request_reader *reader)
{
  http_request &request = reader->request;
  const char *name = request.fields.data() + reader->part_start;
  const size_t len = request.fields.size() - reader->part_start;
  if (len == 0) return refuse(reader, 400, "empty header field name");
  for (size_t i = 0; i < len; i++)
    if (is_blank(name[i])) return refuse(reader, 400, "blank in a field name");
  if (!request.fields.append("", 1)) return out_of_memory(reader);
  reader->part_start = request.fields.size();
  return 0;
}

// The value just read is whole: its trailing blanks go.
int end_value(http_request_reader *reader)
{
  byte_buffer &fields = reader->request.fields;
  size_t len = fields.size();
  while (len > reader->part_start && is_blank(fields.data()[len - 1])) len--;
  fields.truncate(len);
  if (!fields.append("", 1)) return out_of_memory(reader);
  reader->request.field_count++;
  return 0;
}

// http_parser_settings.on_url
int on_url(http_parser *parser, const char *at, size_t len)
{
  http_request_reader *reader = reader_of(parser);
  // The method is known once the target begins.
  reader->request.method = parser->method;
  if (reader->request.target.size() + len > HTTP_MAX_TARGET_BYTES)
    return refuse(reader, 414, "request target too long");
  if (!count_head_bytes(reader, len))
    return refuse(reader, 431, "request head too large");
  if (has_control(at, len))
    return refuse(reader, 400, "control character in the target");
  return reader->request.target.append(at, len) ? 0 : out_of_memory(reader);
}

// http_parser_settings.on_header_field
int on_header_field(http_parser *parser, const char *at, size_t len)
{
  http_request_reader *reader = reader_of(parser);
  // Fields after a chunked body (trailers) are counted, not kept.
  if (reader->head_complete)
    return count_head_bytes(reader, len)
               ? 0
               : refuse(reader, 431, "trailer too large");
  if (reader->in == http_request_reader::part::value) {
    const int ended = end_value(reader);
    if (ended != 0) return ended;
  }
  if (reader->in != http_request_reader::part::name) {
    if (reader->request.field_count >= HTTP_MAX_FIELDS)
      return refuse(reader, 431, "too many header fields");
    reader->in = http_request_reader::part::name;
    reader->part_start = reader->request.fields.size();
  }
  if (!count_head_bytes(reader, len))
    return refuse(reader, 431, "request head too large");
  char *room = reader->request.fields.reserve(len, SIZE_MAX - 1);
  if (room == nullptr) return out_of_memory(reader);
  for (size_t i = 0; i < len; i++) room[i] = lower(at[i]);
  reader->request.fields.commit(len);
  return 0;
}

// http_parser_settings.on_header_value
int on_header_value(http_parser *parser, const char *at, size_t len)
{
  http_request_reader *reader = reader_of(parser);
  if (reader->head_complete)
    return count_head_bytes(reader, len)
               ? 0
               : refuse(reader, 431, "trailer too large");
  if (reader->in == http_request_reader::part::name) {
    const int ended = end_name(reader);
    if (ended != 0) return ended;
    reader->in = http_request_reader::part::value;
  }
  if (!count_head_bytes(reader, len))
    return refuse(reader, 431, "request head too large");
  if (has_control(at, len))
    return refuse(reader, 400, "control character in a header value");
  return reader->request.fields.append(at, len) ? 0 : out_of_memory(reader);
}

// Transfer-Encoding may only say "chunked": the daemon decodes no other
// coding, and a list of codings is how requests are smuggled past a proxy
// that reads them differently.
bool has_other_coding(const http_request &request)
{
  size_t offset = 0;
  http_field field;
  while (http_next_field(request, &offset, &field))
    if (field.name == "transfer-encoding" &&
        !equals_ignoring_case(field.value, "chunked"))
      return true;
  return false;
}

size_t count_fields(const http_request &request, std::string_view name)
{
  size_t count = 0;
  size_t offset = 0;
  http_field field;
  while (http_next_field(request, &offset, &field))
    if (field.name == name) count++;
  return count;
}

// http_parser_settings.on_headers_complete: the rules of a server's own,
// once every field is known.
int on_headers_complete(http_parser *parser)
{
  http_request_reader *reader = reader_of(parser);
  if (reader->in == http_request_reader::part::name) {
    const int ended = end_name(reader);
    if (ended != 0) return ended;
    reader->in = http_request_reader::part::value;
  }
  if (reader->in == http_request_reader::part::value) {
    const int ended = end_value(reader);
    if (ended != 0) return ended;
  }
  reader->in = http_request_reader::part::none;
  reader->head_complete = true;
  const http_request &request = reader->request;
  if (parser->http_major != 1)
    return refuse(reader, 505, "only HTTP/1.x is spoken here");
  // HTTP/1.1 names its host exactly once.
  const size_t hosts = count_fields(request, "host");
  if (hosts > 1 || (hosts == 0 && parser->http_minor >= 1))
    return refuse(reader, 400, "a request names its Host once");
  if (has_other_coding(request))
    return refuse(reader, 501, "only the chunked transfer coding is read");
  const bool has_length = (parser->flags & F_CONTENTLENGTH) != 0;
  const bool is_chunked = (parser->flags & F_CHUNKED) != 0;
  if (has_length && parser->content_length > reader->max_body)
    return refuse(reader, 413, "request body too large");
  std::string_view expect;
  if (http_field_value(request, "expect", &expect)) {
    if (!equals_ignoring_case(expect, "100-continue"))
      return refuse(reader, 417, "the only expectation met is 100-continue");
    reader->wants_continue =
        is_chunked || (has_length && parser->content_length > 0);
  }
  return 0;
}

// http_parser_settings.on_body
int on_body(http_parser *parser, const char *at, size_t len)
{
  http_request_reader *reader = reader_of(parser);
  if (!reader->request.body.append(at, len, reader->max_body))
    return reader->request.body.size() + len > reader->max_body
               ? refuse(reader, 413, "request body too large")
               : out_of_memory(reader);
  return 0;
}

// http_parser_settings.on_message_complete: the parser stops right after
// the request, so the bytes that follow wait for the next one.
int on_message_complete(http_parser *parser)
{
  http_request_reader *reader = reader_of(parser);
  reader->is_complete = true;
  reader->request.keep_alive = http_should_keep_alive(parser) != 0;
  http_parser_pause(parser, 1);
  return 0;
}

const http_parser_settings PARSER_SETTINGS = [] {
  http_parser_settings settings{};
  settings.on_url = on_url;
  settings.on_header_field = on_header_field;
  settings.on_header_value = on_header_value;
  settings.on_headers_complete = on_headers_complete;
  settings.on_body = on_body;
  settings.on_message_complete = on_message_complete;
  return settings;
}();

// Looks at the head's line starts, which the parser reads leniently: a
// field line that begins with a blank continues the line before it (an
// obsolete fold), which readers disagree on. Stops at the empty line that
// ends the head. False when a fold is found.
bool scan_line_starts(http_request_reader *reader, const char *bytes,
                      size_t len)
{
  for (size_t i = 0; i < len && !reader->scan_done; i++) {
    const char c = bytes[i];
    if (!reader->scan_started) {
      // Empty lines before the request line are skipped, as the parser does.
      reader->scan_started = c != '\r' && c != '\n';
      continue;
    }
    if (reader->at_line_start) {
      if (is_blank(c)) return false;
      if (c == '\r' || c == '\n') reader->scan_done = true;
    }
    reader->at_line_start = c == '\n';
  }
  return true;
}

bool is_token_char(char c)
{
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') ||
         (c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// The bytes before the one the parser stopped at spell the beginning of a
// method (a token): the request names a method the parser does not know,
// refused as not allowed; anything else is no request at all.
bool is_method_prefix(const char *bytes, size_t len)
{
  size_t i = 0;
  while (i < len && (bytes[i] == '\r' || bytes[i] == '\n')) i++;
  const size_t start = i;
  while (i < len && is_token_char(bytes[i])) i++;
  return i > start && i == len;
}

}  // namespace

bool http_next_field(const http_request &request, size_t *offset,
                     http_field *field)
{
  const size_t size = request.fields.size();
  if (*offset >= size) return false;
  const char *base = request.fields.data();
  const char *name = base + *offset;
  const size_t name_len = strlen(name);
  const char *value = name + name_len + 1;
  const size_t value_len = strlen(value);
  field->name = {name, name_len};
  field->value = {value, value_len};
  *offset = static_cast<size_t>(value + value_len + 1 - base);
  return true;
}

bool http_field_value(const http_request &request, std::string_view name,
                      std::string_view *value)
{
  size_t offset = 0;
  http_field field;
  while (http_next_field(request, &offset, &field)) {
    if (field.name == name) {
      *value = field.value;
      return true;
    }
  }
  return false;
}

void http_reader_begin(http_request_reader *reader, size_t max_body)
{
  reader->request = http_request{};
  reader->max_body = max_body;
  reader->refusal_status = 0;
  reader->refusal_why = nullptr;
  reader->wants_continue = false;
  reader->head_complete = false;
  reader->is_complete = false;
  reader->in = http_request_reader::part::none;
  reader->part_start = 0;
  reader->head_bytes = 0;
  reader->scan_done = false;
  reader->scan_started = false;
  reader->at_line_start = false;
  reader->start_len = 0;
  reader->taken = 0;
  http_parser_init(&reader->parser, HTTP_REQUEST);
  reader->parser.data = reader;
}

http_read http_reader_feed(http_request_reader *reader, const char *bytes,
                           size_t len, size_t *taken)
{
  const size_t room = sizeof reader->start - reader->start_len;
  const size_t kept = len < room ? len : room;
  memcpy(reader->start + reader->start_len, bytes, kept);
  reader->start_len += kept;
  *taken = http_parser_execute(&reader->parser, &PARSER_SETTINGS, bytes, len);
  // The bytes the parser took, or those before the one it stopped at: a
  // fold among them is the first fault, in whatever pieces they came.
  if (!reader->scan_done && !scan_line_starts(reader, bytes, *taken)) {
    reader->refusal_status = 400;
    reader->refusal_why = "folded header line";
    return http_read::refused;
  }
  if (reader->is_complete) {
    // Paused right after the request; an upgrade ends the parse the same
    // way (the daemon answers in HTTP/1.1 and ignores the offer).
    http_parser_pause(&reader->parser, 0);
    return http_read::complete;
  }
  const size_t taken_before = reader->taken;
  reader->taken += *taken;
  const http_errno error = HTTP_PARSER_ERRNO(&reader->parser);
  if (error == HPE_OK) return http_read::more;
  if (reader->refusal_status != 0) return http_read::refused;
  switch (error) {
    case HPE_HEADER_OVERFLOW:
      reader->refusal_status = 431;
      reader->refusal_why = "request head too large";
      break;
    case HPE_INVALID_METHOD: {
      // The bytes before the one the parser stopped at.
      const size_t before = taken_before + *taken;
      reader->refusal_status =
          before <= reader->start_len && is_method_prefix(reader->start, before)
              ? 405
              : 400;
      reader->refusal_why = "unknown method";
      break;
    }
    default:
      reader->refusal_status = 400;
      reader->refusal_why = http_errno_description(error);
      break;
  }
  return http_read::refused;
}
