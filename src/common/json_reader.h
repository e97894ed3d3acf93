// The one reader of JSON text that comes from outside the daemon: request
// frames, provider answers, stream events, tool-call arguments, and the
// replies velto reads. It takes RFC 8259 and nothing more: no single quotes,
// comments, trailing commas, NaN or Infinity, leading zeros, "1.", raw
// control characters in strings, other white space than the four JSON
// names, text after the value, or bytes that are not well-formed UTF-8
// (overlong forms and CESU-8 surrogates included). A \u escape of a lone
// surrogate is JSON and is read as U+FFFD, so every string read is valid
// UTF-8.
//
// Every number keeps the text it was written with: serialised again it
// reads exactly as it came, whatever its size. Its value, for the typed
// getters, is json-c's: integers beyond 64 bits are clamped, as the json-c
// tokener does.
#pragma once

#include <cstddef>

#include "common/outcome.h"
#include "common/owned.h"

// Arrays and objects nest at most this deep (a value inside this many
// containers is refused), as json-c's tokener allows by default.
inline constexpr int JSON_MAX_DEPTH = 32;

// Reads text[0..len) (no terminator needed) as exactly one JSON value with
// optional white space around it. ok: *value holds it (null for the literal
// null); declined: the text is not that; out_of_memory. *why, when why is not
// null, says in a few words why a text was refused.
outcome read_json(const char *text, size_t len, json_ptr *value,
                  const char **why = nullptr);

// The value, or null when the text is refused, memory runs out or the text
// is the literal null: for readers to whom all three mean "not usable".
json_ptr read_json_value(const char *text, size_t len);
