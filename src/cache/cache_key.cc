// The canonical form is written as a run of tagged, length-prefixed pieces
// rather than as JSON text: no escaping to do, and no two values share a
// form. It is hashed once whole.
#include "cache/cache_key.h"

#include <json-c/json.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/byte_buffer.h"
#include "common/json_reader.h"
#include "common/owned.h"

namespace {

// Bumped whenever the form changes, so no old key ever matches a new one.
constexpr char FORM_TAG[] = "veltod answer cache 1";

bool put_length(byte_buffer *out, uint64_t len)
{
  unsigned char bytes[8];
  for (int i = 0; i < 8; i++)
    bytes[i] = static_cast<unsigned char>(len >> (56 - 8 * i));
  return out->append(bytes, sizeof bytes);
}

// A tag byte, the length, the bytes.
bool put_piece(byte_buffer *out, char tag, const char *bytes, size_t len)
{
  return out->append(&tag, 1) && put_length(out, len) &&
         out->append(bytes, len);
}

bool put_value(byte_buffer *out, json_object *value);

struct member_ref {
  const char *name;
  size_t name_len;
  json_object *value;
};

bool put_object(byte_buffer *out, json_object *object)
{
  const auto count = static_cast<size_t>(json_object_object_length(object));
  // Small objects, the usual kind, sort on the stack.
  member_ref local[16];
  std::unique_ptr<member_ref, free_deleter> heap;
  member_ref *members = local;
  if (count > sizeof local / sizeof local[0]) {
    heap.reset(static_cast<member_ref *>(malloc(count * sizeof(member_ref))));
    if (heap == nullptr) return false;
    members = heap.get();
  }
  size_t n = 0;
  json_object_object_foreach(object, name, member)
  {
    members[n++] = {name, strlen(name), member};
  }
  std::sort(members, members + n, [](const member_ref &a, const member_ref &b) {
    const int order = memcmp(a.name, b.name, std::min(a.name_len, b.name_len));
    return order != 0 ? order < 0 : a.name_len < b.name_len;
  });
  if (!out->append("{", 1) || !put_length(out, n)) return false;
  for (size_t i = 0; i < n; i++)
    if (!put_piece(out, 'k', members[i].name, members[i].name_len) ||
        !put_value(out, members[i].value))
      return false;
  return true;
}

bool put_value(byte_buffer *out, json_object *value)
{
  switch (json_object_get_type(value)) {
    case json_type_null:
      return out->append("n", 1);
    case json_type_boolean:
      return out->append(json_object_get_boolean(value) ? "t" : "f", 1);
    case json_type_int:
    case json_type_double: {
      // The reader keeps each number's text as its serialised form.
      size_t len = 0;
      const char *text = json_object_to_json_string_length(
          value, JSON_C_TO_STRING_PLAIN, &len);
      return text != nullptr && put_piece(out, '#', text, len);
    }
    case json_type_string:
      return put_piece(out, '"', json_object_get_string(value),
                       static_cast<size_t>(json_object_get_string_len(value)));
    case json_type_array: {
      const size_t count = json_object_array_length(value);
      if (!out->append("[", 1) || !put_length(out, count)) return false;
      for (size_t i = 0; i < count; i++)
        if (!put_value(out, json_object_array_get_idx(value, i))) return false;
      return true;
    }
    case json_type_object:
      return put_object(out, value);
  }
  return false;
}

}  // namespace

outcome make_cache_key(const cache_key_parts &parts, cache_key *key)
{
  json_ptr body;
  const outcome read = read_json(parts.body, parts.body_len, &body);
  if (read != outcome::ok) return read;
  byte_buffer form;
  if (!form.append(FORM_TAG, sizeof FORM_TAG) ||
      !put_piece(&form, 'r', parts.row, strlen(parts.row)) ||
      !put_piece(&form, 'm', parts.model, strlen(parts.model)) ||
      !put_length(&form, static_cast<uint64_t>(parts.uid)) ||
      !put_value(&form, body.get()))
    return outcome::out_of_memory;
  unsigned int len = 0;
  if (EVP_Digest(form.data(), form.size(), key->bytes, &len, EVP_sha256(),
                 nullptr) != 1 ||
      len != CACHE_KEY_BYTES)
    return outcome::out_of_memory;
  return outcome::ok;
}
