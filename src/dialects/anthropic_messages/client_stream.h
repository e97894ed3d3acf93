// A streamed answer in the messages form's events, for a client of that
// form, written from what a row of another dialect streams: its text as it
// comes, then, from the whole answer, what the text deltas did not carry.
//
//   message_start                      (before the first text, or the end)
//   content_block_start  {text}        (with the first text)
//   content_block_delta  {text_delta}  (each text)
//   content_block_stop
//   content_block_start  {tool_use}    (each tool call, at the end, its
//   content_block_delta  {input_json_delta}   input in one delta)
//   content_block_stop
//   message_delta        {stop_reason, usage}
//   message_stop
//
// A stream that fails after it began ends with an error event in place of
// message_stop, so that a client never takes a cut answer for a whole one.
// Pure: the state in, events out.
#pragma once

#include <cstddef>

#include "common/byte_buffer.h"
#include "common/outcome.h"
#include "dialects/chat_answer.h"
#include "dialects/dialect.h"

// The events a text delta adds (message_start first, the text block's
// start with the first text); len 0 writes only the opening when it is not
// out yet.
outcome messages_write_stream_text(client_stream *stream,
                                   const client_answer_names &names,
                                   const char *text, size_t len,
                                   byte_buffer *out);

// The events that end the stream, from its whole answer: its text when
// none was streamed, its refusal, its tool calls, the stop reason and the
// counts, message_stop. declined: a tool call's arguments are no JSON
// object, and nothing is written; out_of_memory.
outcome messages_write_stream_end(client_stream *stream,
                                  const chat_answer &answer,
                                  const client_answer_names &names,
                                  byte_buffer *out);

// event: error, with the type for status (client_answer.h) and message.
outcome messages_write_stream_error(client_stream *stream, long status,
                                    const char *message, byte_buffer *out);

// event: ping, which keeps a quiet stream from being taken for a dead one.
outcome messages_write_stream_ping(client_stream *stream, byte_buffer *out);
