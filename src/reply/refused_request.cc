// A chat that cannot be put into its provider's form is answered at once,
// without a provider call, in the form of a provider's error answer.
#include "reply/refused_request.h"

#include <json-c/json.h>

#include <cstring>

#include "common/heap_text.h"
#include "common/json_helpers.h"

outcome refused_request_reply(const char *text, client_reply *reply)
{
  json_ptr made(json_object_new_object());
  if (made == nullptr ||
      !add_member(made.get(), "content", json_object_new_string(text)) ||
      !add_member(made.get(), "status",
                  json_object_new_int(REFUSED_REQUEST_STATUS)))
    return outcome::out_of_memory;
  reply->payload.text.reset(json_text_to_heap(
      made.get(), JSON_C_TO_STRING_PLAIN, &reply->payload.len));
  const size_t len = strlen(text);
  reply->audit_response.text.reset(copy_to_heap(text, len));
  reply->audit_response.len = len;
  return reply->payload && reply->audit_response ? outcome::ok
                                                 : outcome::out_of_memory;
}
