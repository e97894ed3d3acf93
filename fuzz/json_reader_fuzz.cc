// The strict reader against an independent validator: it takes exactly the
// texts that are JSON by the letter (within its nesting depth), and what it
// takes, written out again, is JSON text that reads back to the same value,
// with every number's digits as they came.
#include <json-c/json.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "common/json_reader.h"
#include "fuzz/fuzz_check.h"
#include "support/strict_json.h"

namespace {

std::string written(json_object *value)
{
  size_t len = 0;
  const char *text =
      json_object_to_json_string_length(value, JSON_C_TO_STRING_PLAIN, &len);
  FUZZ_CHECK(text != nullptr);
  return std::string(text, len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const auto *text = reinterpret_cast<const char *>(data);
  json_ptr value;
  const outcome read = read_json(text, size, &value);
  FUZZ_CHECK(read == outcome::ok || read == outcome::declined);

  // The reader counts a scalar inside the deepest container as one more
  // level than the validator does, so the two agree up to that one level.
  if (read == outcome::ok)
    FUZZ_CHECK(is_strict_json(text, size, JSON_MAX_DEPTH));
  if (is_strict_json(text, size, JSON_MAX_DEPTH - 1))
    FUZZ_CHECK(read == outcome::ok);
  if (read != outcome::ok || value == nullptr) return 0;

  const std::string once = written(value.get());
  FUZZ_CHECK(is_strict_json(once.data(), once.size()));
  json_ptr again;
  FUZZ_CHECK(read_json(once.data(), once.size(), &again) == outcome::ok);
  FUZZ_CHECK(written(again.get()) == once);
  return 0;
}
