// A chat that cannot be put into its provider's form is answered at once,
// without a provider call, in the form of a provider's error answer.
#include "reply/refused_request.h"

#include <json-c/json.h>

#include <cstring>

#include "common/heap_text.h"
#include "common/json_helpers.h"

// {"content": text, "status": status[, "retry_after": retry_after_s]}.
static outcome answer_without_call(const char *text, int status,
                                   long retry_after_s, client_reply *reply)
{
  json_ptr made(json_object_new_object());
  if (made == nullptr ||
      !add_member(made.get(), "content", json_object_new_string(text)) ||
      !add_member(made.get(), "status", json_object_new_int(status)) ||
      (retry_after_s >= 0 && !add_member(made.get(), "retry_after",
                                         json_object_new_int64(retry_after_s))))
    return outcome::out_of_memory;
  reply->payload.text.reset(json_text_to_heap(
      made.get(), JSON_C_TO_STRING_PLAIN, &reply->payload.len));
  const size_t len = strlen(text);
  reply->audit_response.text.reset(copy_to_heap(text, len));
  reply->audit_response.len = len;
  return reply->payload && reply->audit_response ? outcome::ok
                                                 : outcome::out_of_memory;
}

outcome refused_request_reply(const char *text, client_reply *reply)
{
  return answer_without_call(text, REFUSED_REQUEST_STATUS, -1, reply);
}

outcome limited_request_reply(const char *text, long retry_after_s,
                              client_reply *reply)
{
  return answer_without_call(text, LIMITED_REQUEST_STATUS, retry_after_s,
                             reply);
}
