// The members that name the row which answered in place of the one asked.
#include "reply/answering_row.h"

#include <cstring>

#include "common/json_helpers.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

bool append_answering_row(byte_buffer *out, const answering_row *row)
{
  return row == nullptr ||
         (append_json_raw(out, ",\"provider\":") &&
          append_json_string(out, row->provider, strlen(row->provider)) &&
          append_json_raw(out, ",\"model\":") &&
          append_json_string(out, row->model, strlen(row->model)));
}

bool add_answering_row(json_object *object, const answering_row *row)
{
  return row == nullptr ||
         (add_member(object, "provider",
                     json_object_new_string(row->provider)) &&
          add_member(object, "model", json_object_new_string(row->model)));
}

outcome name_answering_row(sized_text *payload, const char *provider,
                           const char *model)
{
  if (!*payload) return outcome::declined;
  // Read as every outside text is: the reply may carry a provider's numbers,
  // which keep their digits when it is written again.
  json_ptr reply;
  if (read_json(payload->data(), payload->len, &reply) ==
      outcome::out_of_memory)
    return outcome::out_of_memory;
  if (!json_object_is_type(reply.get(), json_type_object))
    return outcome::declined;
  const answering_row row = {provider, model};
  if (!add_answering_row(reply.get(), &row)) return outcome::out_of_memory;
  sized_text named;
  named.text.reset(
      json_text_to_heap(reply.get(), JSON_C_TO_STRING_PLAIN, &named.len));
  if (!named) return outcome::out_of_memory;
  *payload = std::move(named);
  return outcome::ok;
}
