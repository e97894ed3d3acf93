// The messages dialect (Anthropic's messages API). A chat is rewritten from
// the chat form: its messages by messages.h, its content parts by
// content_parts.h, its other members by members.h; its answers keep their
// text in content blocks, their counts as input_tokens and output_tokens.
#pragma once

#include <json-c/json.h>

#include <cstddef>

#include "dialects/dialect.h"

extern const dialect ANTHROPIC_MESSAGES_DIALECT;

// The body: "model", "max_tokens" (the chat's own, or
// "max_completion_tokens", else the default), "messages" rewritten, the
// system messages' text as "system", then every other member through its
// rule, in the chat's order.
outcome messages_write_request(json_object *chat, const provider_entry *row,
                               sized_text *body, request_error *error);

// usage.input_tokens and usage.output_tokens, with the cache counts' sum
// (messages_cached_count) when given.
json_object *messages_read_usage(json_object *answer);

// The form counts cache reads and cache writes apart from input_tokens; the
// answer form gives their sum as "token_cached". The two counts (borrowed;
// null: absent), each counted when it is an integer, the sum held within
// 64 bits; a new reference, or null when neither is.
json_object *messages_cached_count(json_object *read, json_object *created);

// The content blocks: every "text" block joined in order, every "tool_use"
// block a tool call; thinking, redacted thinking and any other block are
// not shown. The stop reason in the chat form's words.
outcome messages_read_answer(json_object *answer, chat_answer *out);

// The same from the answer's text (answer_scan.h), for an answer without
// tool calls.
outcome messages_scan_answer(const char *text, size_t len, chat_answer *out);

// finish_reason in the words of the chat form, for a stop reason of the
// messages form: "end_turn" and "stop_sequence" -> "stop", "max_tokens" ->
// "length", "tool_use" -> "tool_calls", "refusal" -> "content_filter",
// "model_context_window_exceeded" -> "length"; any other reason as it
// stands.
const char *chat_finish_reason(const char *stop_reason);

// The message events: message_start, content blocks by index (text,
// thinking and tool input gathered), message_delta, message_stop (the only
// end mark), error.
outcome messages_read_event(stream_assembly *assembly, json_object *event,
                            stream_delta *delta);

// {"id":…,"type":"message","role":"assistant","content":[…],
// "stop_reason":…,"usage":{…}}, or {"type":"error","error":{…}}.
json_object *messages_stream_answer(stream_assembly *assembly);
