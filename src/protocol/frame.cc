// The strict reading of a request payload.
#include "protocol/frame.h"

static bool is_json_whitespace(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

json_ptr parse_request_payload(const char *payload, size_t len,
                               const char **why)
{
  *why = "unexpected end of data";
  json_tokener *tokener = json_tokener_new();
  if (tokener == nullptr) {
    *why = "out of memory";
    return nullptr;
  }
  json_tokener_set_flags(tokener, JSON_TOKENER_STRICT);
  // The terminating NUL is part of the parsed text: it tells json-c that the
  // input ends there. Without it a bare literal or number ("1") is left
  // unfinished, waiting for more characters.
  json_ptr request(
      json_tokener_parse_ex(tokener, payload, static_cast<int>(len) + 1));
  const json_tokener_error error = json_tokener_get_error(tokener);
  size_t end = json_tokener_get_parse_end(tokener);
  json_tokener_free(tokener);

  if (error != json_tokener_success) {
    *why = json_tokener_error_desc(error);
    return nullptr;
  }
  // Anything after the value but whitespace is refused, a NUL included: the
  // parser stops at the first value and would leave the rest unread.
  while (end < len && is_json_whitespace(payload[end])) end++;
  if (end < len) {
    *why = "trailing characters after the JSON value";
    return nullptr;
  }
  // The literal null parses with success and no value: refused all the
  // same, in json-c's words.
  if (request == nullptr) *why = json_tokener_error_desc(error);
  return request;
}
