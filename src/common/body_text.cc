// A provider body written in json-c's plain form without json-c's printbuf.
#include "common/body_text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/byte_buffer.h"
#include "common/json_writer.h"

static bool append_value(byte_buffer *out, json_object *value);

// Appends the member name with what comes before and after it (",\"name\":")
// in one piece: a body is mostly short members, and each append is a check
// of room.
static bool append_member_name(byte_buffer *out, const char *name, bool first)
{
  const size_t len = strlen(name);
  const size_t size = (first ? 0 : 1) + json_string_size(name, len) + 1;
  char *room = out->reserve(size, SIZE_MAX - 1);
  if (room == nullptr) return false;
  if (!first) *room++ = ',';
  *put_json_string(room, name, len) = ':';
  out->commit(size);
  return true;
}

static bool append_object(byte_buffer *out, json_object *object)
{
  if (!append_json_raw(out, "{")) return false;
  bool first = true;
  json_object_object_foreach(object, key, member)
  {
    if (!append_member_name(out, key, first) || !append_value(out, member))
      return false;
    first = false;
  }
  return append_json_raw(out, "}");
}

static bool append_array(byte_buffer *out, json_object *array)
{
  if (!append_json_raw(out, "[")) return false;
  const size_t count = json_object_array_length(array);
  for (size_t i = 0; i < count; i++) {
    if ((i > 0 && !append_json_raw(out, ",")) ||
        !append_value(out, json_object_array_get_idx(array, i)))
      return false;
  }
  return append_json_raw(out, "]");
}

// The depth is the value's own: read text nests at most JSON_MAX_DEPTH
// deep, and the daemon's own members only a few levels.
static bool append_value(byte_buffer *out, json_object *value)
{
  switch (json_object_get_type(value)) {
    case json_type_object:
      return append_object(out, value);
    case json_type_array:
      return append_array(out, value);
    default:
      return append_json_value(out, value);
  }
}

// Room the buffer's doubling may leave past a large body; more is given back
// (a shrinking realloc copies nothing), as the body lives as long as its
// transfer.
static constexpr size_t KEPT_SLACK = 64 * 1024;

outcome write_body_text(json_object *value, sized_text *body)
{
  byte_buffer out;
  if (!append_value(&out, value)) return outcome::out_of_memory;
  const size_t slack = out.capacity() - out.size();
  *body = out.release();
  if (slack > KEPT_SLACK) {
    void *fitted = realloc(body->text.get(), body->len + 1);
    if (fitted != nullptr) {
      static_cast<void>(body->text.release());
      body->text.reset(static_cast<char *>(fitted));
    }
  }
  return outcome::ok;
}
