// The members that name the row which answered in place of the one asked.
#include "reply/answering_row.h"

#include <json-c/json.h>

#include <climits>

#include "common/json_helpers.h"

outcome name_answering_row(sized_text *payload, const char *provider,
                           const char *model)
{
  if (!*payload || payload->len > INT_MAX) return outcome::declined;
  json_tokener *tokener = json_tokener_new();
  if (tokener == nullptr) return outcome::out_of_memory;
  json_ptr reply(json_tokener_parse_ex(tokener, payload->data(),
                                       static_cast<int>(payload->len)));
  const bool whole = json_tokener_get_error(tokener) == json_tokener_success &&
                     json_tokener_get_parse_end(tokener) == payload->len;
  json_tokener_free(tokener);
  if (reply == nullptr || !whole ||
      !json_object_is_type(reply.get(), json_type_object))
    return outcome::declined;
  if (!add_member(reply.get(), "provider", json_object_new_string(provider)) ||
      !add_member(reply.get(), "model", json_object_new_string(model)))
    return outcome::out_of_memory;
  sized_text named;
  named.text.reset(
      json_text_to_heap(reply.get(), JSON_C_TO_STRING_PLAIN, &named.len));
  if (!named) return outcome::out_of_memory;
  *payload = std::move(named);
  return outcome::ok;
}
