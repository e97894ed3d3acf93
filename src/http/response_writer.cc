// HTTP/1.1 response heads and chunks.
#include "http/response_writer.h"

#include <http_parser.h>

#include <cstdio>

// Builds a response as text appended to the caller's buffer. The head goes first, then either
// plain body bytes or chunks closed by the last chunk, and the head's flags must agree with what
// is sent after it. A failed append returns false at once and leaves the earlier pieces in the
// buffer.
const char *http_reason(int status)
{
  return http_status_str(static_cast<http_status>(status));
}

static bool append_text(byte_buffer *out, std::string_view text)
{
  return out->append(text.data(), text.size());
}

bool append_http_head(byte_buffer *out, const http_head &head)
{
  char line[96];
  // snprintf returns the full length even when it cuts the text, so the line must fit: the one for
  // 431 takes 46 of the 96 bytes.
  const int status_len = snprintf(line, sizeof line, "HTTP/1.1 %d %s\r\n",
                                  head.status, http_reason(head.status));
  if (!out->append(line, static_cast<size_t>(status_len))) return false;
  if (!head.content_type.empty() &&
      (!append_text(out, "Content-Type: ") ||
       !append_text(out, head.content_type) || !append_text(out, "\r\n")))
    return false;
  // has_no_body wins over is_chunked.
  if (head.has_no_body) {
  } else if (head.is_chunked) {
    if (!append_text(out, "Transfer-Encoding: chunked\r\n")) return false;
  } else {
    const int len = snprintf(line, sizeof line, "Content-Length: %zu\r\n",
                             head.content_length);
    if (!out->append(line, static_cast<size_t>(len))) return false;
  }
  if (head.closes && !append_text(out, "Connection: close\r\n")) return false;
  return append_text(out, head.extra_fields) && append_text(out, "\r\n");
}

bool append_http_chunk(byte_buffer *out, const char *bytes, size_t len)
{
  if (len == 0) return true;
  char size_line[24];
  // The size is in hex: 26 bytes give "1a".
  const int size_len = snprintf(size_line, sizeof size_line, "%zx\r\n", len);
  return out->append(size_line, static_cast<size_t>(size_len)) &&
         out->append(bytes, len) && out->append("\r\n", 2);
}

bool append_http_last_chunk(byte_buffer *out)
{
  return out->append("0\r\n\r\n", 5);
}
