// The door's responses, written whole.
#include "http/door_response.h"

#include <cmath>
#include <cstdio>

#include "dialects/openai_chat/client_answer.h"
#include "http/response_writer.h"

namespace {

// The retry fields of form and its own extra fields.
bool append_fields(byte_buffer *out, const response_form &form)
{
  // Zero counts as a wait and is written; only a negative value leaves both fields out. A wait of
  // 1.2 gives "retry-after: 2" and "retry-after-ms: 1200".
  if (form.retry_after >= 0) {
    char line[96];
    const int len = snprintf(
        line, sizeof line, "retry-after: %.0f\r\nretry-after-ms: %.0f\r\n",
        std::ceil(form.retry_after), form.retry_after * 1000);
    if (len <= 0 || !out->append(line, static_cast<size_t>(len))) return false;
  }
  return out->append(form.extra_fields.data(), form.extra_fields.size());
}

// Builds the fields first, then the head, then the body in the same buffer. A failed append at any
// step returns an empty text, so no partial response gets out.
sized_text response(int status, std::string_view content_type,
                    std::string_view body, const response_form &form)
{
  byte_buffer fields;
  if (!append_fields(&fields, form)) return {};
  http_head head;
  head.status = status;
  head.content_type = content_type;
  // The length is the body's even when omits_body leaves the bytes out, since the answer to a HEAD
  // request may state the length a GET would have.
  head.content_length = body.size();
  head.closes = form.closes;
  // Borrowed from fields, which therefore has to live until append_http_head has run.
  head.extra_fields = {fields.text(), fields.size()};
  byte_buffer out;
  if (!append_http_head(&out, head) ||
      (!form.omits_body && !out.append(body.data(), body.size())))
    return {};
  return out.release();
}

}  // namespace

sized_text json_response(int status, std::string_view body,
                         const response_form &form)
{
  return response(status, "application/json", body, form);
}

// The status line takes error.status, while form supplies only the header side, the retry fields
// included.
sized_text openai_error_response(const client_error &error,
                                 const response_form &form)
{
  byte_buffer body;
  if (!append_openai_error(&body, error)) return {};
  return json_response(error.status, {body.text(), body.size()}, form);
}

// The length of a stream isn't known in advance, so the head announces chunks instead of a content
// length. The status is left at http_head's default, and form.omits_body isn't consulted.
sized_text event_stream_head(const response_form &form)
{
  byte_buffer fields;
  // The 25 is the length of the literal, 23 characters and CRLF; it has to change with the text.
  if (!append_fields(&fields, form) ||
      !fields.append("Cache-Control: no-cache\r\n", 25))
    return {};
  http_head head;
  head.content_type = "text/event-stream";
  head.is_chunked = true;
  head.closes = form.closes;
  head.extra_fields = {fields.text(), fields.size()};
  byte_buffer out;
  if (!append_http_head(&out, head)) return {};
  return out.release();
}

// Stream bytes after event_stream_head come from here. The end marker goes into the same buffer as
// the final events, so both are queued together or not at all.
sized_text event_chunk(std::string_view events, bool is_last)
{
  byte_buffer out;
  if (!append_http_chunk(&out, events.data(), events.size()) ||
      (is_last && !append_http_last_chunk(&out)))
    return {};
  // Both appends can succeed and still leave the buffer without storage; the result is then the
  // same empty text as on failure.
  if (out.data() == nullptr) return {};
  return out.release();
}
