// A provider's model-list answer to the client's reply, for the row the
// first byte selects and the status the second byte picks. Properties: a
// reply always comes out, either exactly {"models": [strings]} or the spaced
// error object {"error": "Provider error: ..."}, which also names the HTTP
// status of a failed answer; an answer that is valid UTF-8 gives a reply that
// is strict JSON.
#include <json-c/json.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "reply/provider_model_list.h"
#include "support/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 2) return 0;
  const provider_entry *row = row_from_byte(data[0]);
  const long status = (data[1] & 1) != 0 ? 200 : 400 + data[1] % 200;
  const std::string body(reinterpret_cast<const char *>(data) + 2, size - 2);

  size_t len = 0;
  const owned_text reply(
      model_list_reply(row, status, body.c_str(), body.size(), &len));
  FUZZ_CHECK(reply != nullptr);
  FUZZ_CHECK(strlen(reply.get()) == len);
  if (is_valid_utf8(body.data(), body.size()))
    FUZZ_CHECK(is_strict_json(reply.get(), len));
  json_ptr parsed(json_tokener_parse(reply.get()));
  FUZZ_CHECK(json_object_is_type(parsed.get(), json_type_object));
  json_object *models = nullptr;
  if (!json_object_object_get_ex(parsed.get(), "models", &models)) {
    json_object *error = nullptr;
    FUZZ_CHECK(json_object_object_get_ex(parsed.get(), "error", &error));
    FUZZ_CHECK(strncmp(json_object_get_string(error), "Provider error: ", 16) ==
               0);
    json_object *said = nullptr;
    const bool has_status =
        json_object_object_get_ex(parsed.get(), "status", &said);
    FUZZ_CHECK(has_status == (status != 200));
    FUZZ_CHECK(!has_status || json_object_get_int64(said) == status);
    FUZZ_CHECK(json_object_object_length(parsed.get()) == 1 + has_status);
    return 0;
  }
  FUZZ_CHECK(json_object_object_length(parsed.get()) == 1);
  FUZZ_CHECK(json_object_is_type(models, json_type_array));
  for (size_t i = 0; i < json_object_array_length(models); i++)
    FUZZ_CHECK(json_object_is_type(json_object_array_get_idx(models, i),
                                   json_type_string));
  return 0;
}
