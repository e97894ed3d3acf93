// Well-formed UTF-8: the one test of it, and the one repair, for everything
// that reads outside text or writes text of its own.
#pragma once

#include <json-c/json.h>

#include <cstddef>

#include "common/owned.h"

// Length of the well-formed UTF-8 character at text (len bytes left, at
// least one), or 0 when none starts there: no overlong forms, no surrogates
// (CESU-8 pairs included), nothing past U+10FFFF.
size_t utf8_char_len(const unsigned char *text, size_t len);

// True when all len bytes of text are well-formed UTF-8 (NULs count as
// characters).
bool is_utf8(const char *text, size_t len);

// Length of the longest prefix of text (len bytes) of at most max_bytes that
// does not split a UTF-8 character.
size_t utf8_safe_cut(const char *text, size_t len, size_t max_bytes);

// A malloc'd, NUL-terminated copy of text[0..len) in which every byte that
// starts no well-formed UTF-8 character is replaced by U+FFFD; empty when
// memory runs out.
sized_text utf8_repaired(const char *text, size_t len);

// A json-c string of text[0..len) in which every byte that starts no
// well-formed UTF-8 character is replaced by U+FFFD, so that whatever a
// request or a provider sent, the text written is valid UTF-8. Null when
// memory runs out.
json_object *new_utf8_string(const char *text, size_t len);
