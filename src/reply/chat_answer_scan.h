// Finding the few members a chat reply needs in a chat-completions answer
// without building a json-c tree of the whole answer: one pass over the
// text that checks it is JSON the strict reader takes and notes where the
// wanted values are. Each value found is then read by the strict reader
// alone, so its bytes, escapes and number texts come out exactly as a whole
// parse gives them.
#pragma once

#include <cstddef>

// A value's text inside the answer; at is null when the member is absent.
struct json_span {
  const char *at = nullptr;
  size_t len = 0;
};

// Where choices[0] and usage keep what a reply reads.
struct chat_answer_spans {
  json_span error;  // the top-level "error" member
  json_span content, refusal, function_call, tool_calls;  // in message
  json_span finish_reason;
  json_span prompt_tokens, completion_tokens, cached_tokens;
  // The containers on the way, noted to catch one named twice.
  json_span choices, message, usage, prompt_tokens_details;
};

// The text blocks of a messages answer the scan keeps track of; an answer
// with more goes the whole-tree way.
inline constexpr size_t SCANNED_TEXT_BLOCKS = 8;

// Where a messages answer keeps what a reply reads.
struct messages_answer_spans {
  json_span error;  // the top-level "error" member
  // The "text" member of each block whose type is "text", in order (a
  // member of another type included: the reply skips it).
  json_span texts[SCANNED_TEXT_BLOCKS];
  size_t text_count = 0;
  json_span stop_reason;
  json_span input_tokens, output_tokens, cache_read, cache_creation;
  // The containers on the way, noted to catch one named twice.
  json_span content, usage;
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

// The same for Anthropic's messages form: true when the text is a JSON
// object the strict reader takes whose "content" is an array of blocks, no
// member on the way (blocks included) is named twice or with an escape, no
// block is a tool call, no "error" member is there (JSON null aside), and
// at most SCANNED_TEXT_BLOCKS blocks are text. The spans are then filled.
bool scan_messages_answer(const char *text, size_t len,
                          messages_answer_spans *spans);
