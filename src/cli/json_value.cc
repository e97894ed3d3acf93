// Whole-text JSON for velto: the common strict reader, which the daemon
// reads its requests and answers with too.
#include "cli/json_value.h"

#include "common/json_reader.h"

json_ptr parse_whole_json(const char *text, size_t len, bool *is_null)
{
  json_ptr value;
  const outcome read = read_json(text, len, &value);
  if (is_null != nullptr) *is_null = read == outcome::ok && value == nullptr;
  return value;
}
