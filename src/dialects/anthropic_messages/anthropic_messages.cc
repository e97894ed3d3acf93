// The messages dialect's table entry.
#include "dialects/anthropic_messages/anthropic_messages.h"

// The stop reason comes before message_stop, which alone ends a stream.
static constexpr stream_events MESSAGES_EVENTS = {
    messages_read_event, messages_stream_answer, false};

const dialect ANTHROPIC_MESSAGES_DIALECT = {
    .write_request = messages_write_request,
    .read_usage = messages_read_usage,
    .read_answer = messages_read_answer,
    .scan_answer = messages_scan_answer,
    .events = &MESSAGES_EVENTS,
};
