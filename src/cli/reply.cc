// Recognising the daemon's reply forms. An "error" member wins over
// everything else, since a reply that carries one is a failure whatever else
// it holds.
#include "cli/reply.h"

#include <cstring>

// The prefixes of a provider's own error, passed on inside "content", and of
// a request the daemon refused to send.
static constexpr char PROVIDER_ERROR[] = "Provider Error: ";
static constexpr char REQUEST_ERROR[] = "Request Error: ";

static bool starts_with(const char *text, const char *prefix, size_t len)
{
  return strncmp(text, prefix, len) == 0;
}

// value's text: a string as it stands, anything else in its JSON text.
static void take_text(json_object *value, reply_reading *reading)
{
  if (json_object_is_type(value, json_type_string)) {
    reading->text = json_object_get_string(value);
    reading->text_len = static_cast<size_t>(json_object_get_string_len(value));
    return;
  }
  reading->text = json_object_to_json_string_length(
      value, JSON_C_TO_STRING_SPACED, &reading->text_len);
}

reply_reading read_reply(json_object *reply)
{
  reply_reading reading;
  if (!json_object_is_type(reply, json_type_object)) return reading;
  json_object *value = nullptr;
  if (json_object_object_get_ex(reply, "error", &value) && value != nullptr) {
    reading.kind = reply_kind::error;
    take_text(value, &reading);
  } else if (json_object_object_get_ex(reply, "content", &value)) {
    take_text(value, &reading);
    const bool is_error =
        json_object_is_type(value, json_type_string) &&
        (starts_with(reading.text, PROVIDER_ERROR, sizeof PROVIDER_ERROR - 1) ||
         starts_with(reading.text, REQUEST_ERROR, sizeof REQUEST_ERROR - 1));
    reading.kind = is_error ? reply_kind::error : reply_kind::text;
  } else if (json_object_object_get_ex(reply, "delta", &value) &&
             json_object_is_type(value, json_type_string)) {
    reading.kind = reply_kind::delta;
    take_text(value, &reading);
  } else if (json_object_object_get_ex(reply, "models", &value) &&
             json_object_is_type(value, json_type_array)) {
    reading.kind = reply_kind::models;
    reading.models = value;
  }
  if (reading.text == nullptr && reading.kind != reply_kind::models &&
      reading.kind != reply_kind::other)
    reading.kind = reply_kind::other;  // json-c ran out of memory
  return reading;
}
