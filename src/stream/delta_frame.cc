// Delta frame payloads, written straight as text in the plain form every
// other reply uses: one frame goes out per provider event, so it is neither
// built as a json-c object nor given more memory than its bytes, however
// many wait in a slow client's queue.
#include "stream/delta_frame.h"

#include <cstdlib>
#include <cstring>

#include "common/json_writer.h"

char *delta_frame_payload(const char *text, size_t text_len, size_t *len)
{
  static constexpr char HEAD[] = "{\"delta\":";
  const size_t head_len = sizeof HEAD - 1;
  const size_t size = head_len + json_string_size(text, text_len) + 1;
  auto *payload = static_cast<char *>(malloc(size + 1));
  if (payload == nullptr) return nullptr;
  memcpy(payload, HEAD, head_len);
  char *end = put_json_string(payload + head_len, text, text_len);
  end[0] = '}';
  end[1] = '\0';
  *len = size;
  return payload;
}
