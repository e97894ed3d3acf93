// json-c values for velto: whole-text parsing and an owning pointer.
#pragma once

#include <json-c/json.h>

#include <cstddef>

#include "common/owned.h"

// The JSON value that text[0..len) holds, read strictly
// (common/json_reader.h); null when the text is not one JSON value (or
// memory ran out). A JSON null gives *is_null and a null result.
json_ptr parse_whole_json(const char *text, size_t len,
                          bool *is_null = nullptr);
