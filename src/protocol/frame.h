// The wire protocol's frames: a 4-byte big-endian length (the codec in
// frame_codec.h), then that many bytes of JSON text, once in each direction.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/owned.h"
#include "protocol/frame_codec.h"

// A request payload read as exactly one JSON value by the strict reader
// (common/json_reader.h). Null when the payload is refused (a few words of
// why in *why) or memory runs out; the literal null is refused too.
json_ptr parse_request_payload(const char *payload, size_t len,
                               const char **why);
