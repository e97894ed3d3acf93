// Answers in the messages form for a client of that form, written from the
// answer form of a row of another dialect: the message object, its error
// object and model lists; the event stream is client_stream.h's. Pure:
// values in, JSON text out.
#pragma once

#include <json-c/json.h>

#include "common/byte_buffer.h"
#include "common/outcome.h"
#include "dialects/chat_answer.h"
#include "dialects/dialect.h"

// {"id","type":"message","role":"assistant","model","content":[…],
// "stop_reason","stop_sequence":null,"usage":{…}}: the text as a text
// block, a refusal as one too, each tool call as a tool_use block with its
// arguments as "input". declined: a tool call's arguments are no JSON
// object, which no tool_use block can hold; out_of_memory.
outcome messages_write_answer(const chat_answer &answer,
                              const client_answer_names &names,
                              byte_buffer *out);

// The stop reason for the answer's finish reason: stop -> end_turn, length
// -> max_tokens, tool_calls and function_call -> tool_use, content_filter
// -> refusal (so is any answer with a refusal); an answer with tool calls
// stops for them whatever its provider said, and another reason stands as
// it is. Borrowed from the answer or static.
const char *messages_stop_reason(const chat_answer &answer);

// ,"usage":{"input_tokens","output_tokens"[,"cache_read_input_tokens"]}
// from the answer's counts (zero where it has none); the cached count is
// taken out of the input count where the row counts it within. False when
// memory runs out.
[[nodiscard]] bool append_messages_usage(byte_buffer *out,
                                         const chat_answer &answer,
                                         const client_answer_names &names);

// The tool call's "input": its arguments text when it is one JSON object
// (as written, so numbers keep their digits), {} when it is empty.
// declined: it is some other text; out_of_memory.
outcome append_tool_input(byte_buffer *out, json_object *call);

// "id":…,"name":… of tool call number index; a call the provider named no
// id for is named call_<index>. False when memory runs out.
[[nodiscard]] bool append_tool_use_names(byte_buffer *out, json_object *call,
                                         size_t index);

// The error type for an HTTP status: invalid_request_error,
// authentication_error, billing_error, permission_error, not_found_error,
// request_too_large, rate_limit_error, timeout_error, overloaded_error (503
// and 529), api_error for any other failure.
const char *messages_error_type(long status);

// {"type":"error","error":{"type":…,"message":…}}.
outcome messages_write_error(long status, const char *message,
                             byte_buffer *out);

// {"type":"model","id":…,"display_name":…,"created_at":…} for id (a
// "row/model" name), with the epoch as its date, which a row's list does
// not give.
outcome messages_write_model(const char *id, byte_buffer *out);

// {"data":[…],"has_more":false,"first_id":…,"last_id":…} for ids (an array
// of strings, borrowed), the ids null for an empty list.
outcome messages_write_model_list(json_object *ids, byte_buffer *out);
