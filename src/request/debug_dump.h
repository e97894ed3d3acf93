// Debug dumps of requests and bodies with the client's credential hidden.
#pragma once

#include <json-c/json.h>

#include <cstddef>

// What a "token" value is replaced with in every dump: reveals nothing.
inline constexpr const char *TOKEN_MASK = "***";

// Text of value in the given json-c form with a top-level "token" masked;
// value itself is not changed. Malloc'd (the caller frees it), or null when
// memory runs out.
[[nodiscard]] char *masked_json_text(json_object *value, int flags);

// body (JSON text) with a top-level "token" masked, in plain form; a JSON
// body that is not an object is copied as it is; a body that does not parse,
// or a null body, gives "".
// Malloc'd (the caller frees it), or null when memory runs out.
[[nodiscard]] char *masked_body_text(const char *body);

// Credentials shorter than this are not searched for in answers: so short a
// text turns up in any answer by chance, and masking it would garble the
// answer without hiding anything (real provider keys are far longer).
inline constexpr size_t MIN_MASKED_SECRET_LEN = 8;

// Replaces, in place, every occurrence of secret (secret_len bytes) among
// the *len bytes of text with TOKEN_MASK, and keeps text NUL-terminated when
// it was: a provider answer that echoes a credential back shows the mask
// instead. *len never grows. A secret shorter than MIN_MASKED_SECRET_LEN
// changes nothing.
void mask_secret(char *text, size_t *len, const char *secret,
                 size_t secret_len);
