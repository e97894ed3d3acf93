// Where a chat-completions answer keeps what a reply reads, found by the
// member scan (common/json_member_scan.h) without a tree of the answer.
#pragma once

#include <cstddef>

#include "common/json_member_scan.h"

struct chat_answer_spans {
  json_span error;  // the top-level "error" member
  json_span content, refusal, function_call, tool_calls;  // in message
  json_span finish_reason;
  json_span prompt_tokens, completion_tokens, cached_tokens;
  // The containers on the way, noted to catch one named twice.
  json_span choices, message, usage, prompt_tokens_details;
};

// True when text[0..len) is a JSON object the strict reader takes, whose
// "choices" is an array whose first element is an object with a "message"
// object, and the members that decide the reply can be found by their
// plain names: no member on the way is named twice or with an escape. The
// reply must also need nothing but strings and counts: no "error" member
// (JSON null aside), no "tool_calls" array, no "function_call" object, a
// "content" that is a string, null or absent. The spans are then filled.
// False sends the answer down the whole-tree path, which handles everything
// else (not JSON, other shapes, oddities).
bool scan_chat_answer(const char *text, size_t len, chat_answer_spans *spans);
