// A chat that cannot be put into its provider's form is answered at once,
// without a provider call, in the form of a provider's error answer.
#include "reply/refused_request.h"

#include <json-c/json.h>

#include "common/json_helpers.h"

sized_text refused_request_reply(const char *text)
{
  sized_text payload;
  json_ptr reply(json_object_new_object());
  if (reply == nullptr ||
      !add_member(reply.get(), "content", json_object_new_string(text)) ||
      !add_member(reply.get(), "status",
                  json_object_new_int(REFUSED_REQUEST_STATUS)))
    return payload;
  payload.text.reset(
      json_text_to_heap(reply.get(), JSON_C_TO_STRING_PLAIN, &payload.len));
  return payload;
}
