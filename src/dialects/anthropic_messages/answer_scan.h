// Where a messages answer keeps what a reply reads, found by the member
// scan (common/json_member_scan.h) without a tree of the answer.
#pragma once

#include <cstddef>

#include "common/json_member_scan.h"

// The text blocks of an answer the scan keeps track of; an answer with
// more goes the whole-tree way.
inline constexpr size_t SCANNED_TEXT_BLOCKS = 8;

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

// True when the text is a JSON object the strict reader takes whose
// "content" is an array of blocks, no member on the way (blocks included)
// is named twice or with an escape, no block is a tool call, no "error"
// member is there (JSON null aside), and at most SCANNED_TEXT_BLOCKS blocks
// are text. The spans are then filled.
bool scan_messages_answer(const char *text, size_t len,
                          messages_answer_spans *spans);
