// What every provider answer shares, chats and model lists alike: parsing
// the bytes once, telling a success status from an error, and the short
// text that explains an error answer.
#pragma once

#include <json-c/json.h>

#include <cstddef>

#include "common/byte_buffer.h"
#include "common/outcome.h"
#include "common/owned.h"

// Reads the len bytes (not NUL-terminated; may be empty) with the strict
// reader (common/json_reader.h). ok: *answer holds the value, or null when
// the bytes are not strict JSON (the non-JSON rules then apply) or are JSON
// null (it carries nothing to read); out_of_memory.
outcome parse_answer(const char *bytes, size_t len, json_ptr *answer);

// True for a 2xx status, and for 0, which means no HTTP status is known.
bool is_success_status(long status);

// No retry hint: the provider asked for no particular wait.
inline constexpr double NO_RETRY_HINT = -1;

// What a reply made from an error answer tells a client that means to react
// to it: for a status that is not a success, "status": <status> and, when
// the provider asked for a wait (retry_after >= 0, in seconds),
// "retry_after": <seconds>, added to object. Nothing for a success. False
// when memory runs out.
[[nodiscard]] bool add_error_status(json_object *object, long status,
                                    double retry_after);

// The same members written into the text of an object being built: each
// with its leading comma, nothing for a success. False when memory runs out.
[[nodiscard]] bool append_error_status(byte_buffer *out, long status,
                                       double retry_after);

// The message an error answer carries, borrowed from answer: "error" as an
// object's "message" or as a string, "message", "detail", each a non-empty
// string; a top-level array gives the first element that has one. Null when
// there is none.
json_object *error_message_of(json_object *answer);

// The bytes as one short line of plain text, into out (cap bytes, no
// terminator): HTML tags dropped, runs of white space and control bytes as
// one space, none at either end, never ending inside a UTF-8 character; a
// byte that starts no well-formed UTF-8 character stands as U+FFFD.
// Returns the length written.
size_t plain_text_cut(const char *bytes, size_t len, char *out, size_t cap);

// prefix + "HTTP <status>" + ": <message>" when the answer has a message
// (error_message_of, else plain_text_cut of body), at most REPLY_TEXT_MAX - 1
// bytes and never cut inside a UTF-8 character. answer may be null (the body
// did not parse). Malloc'd, its length in *len; null when memory runs out.
[[nodiscard]] char *http_error_text(const char *prefix, long status,
                                    json_object *answer, const char *body,
                                    size_t body_len, size_t *len);

// prefix + detail (detail_len bytes), cut like http_error_text. Malloc'd,
// its length in *len; null when memory runs out.
[[nodiscard]] char *bounded_text(const char *prefix, const char *detail,
                                 size_t detail_len, size_t *len);
