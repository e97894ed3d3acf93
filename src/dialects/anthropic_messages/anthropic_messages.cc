// The messages dialect's table entry.
#include "dialects/anthropic_messages/anthropic_messages.h"

// The stop reason comes before message_stop, which alone ends a stream.
static constexpr stream_events MESSAGES_EVENTS = {
    messages_read_event, messages_stream_answer, false};

// Under a versioned base, as Anthropic's own ("https://…/v1"); its model
// list pages, and every request names the API version.
static constexpr user_row_form USER_ROWS = {
    .word = "anthropic",
    .chat_path = "/messages",
    .models_path = "/models",
    .model_list = model_list_shape::data_ids,
    .paging = model_list_paging::after_id,
    .credential = credential_style::api_key,
    .fixed_header = "anthropic-version: 2023-06-01",
    .stream_usage_option = false,
};

const dialect ANTHROPIC_MESSAGES_DIALECT = {
    .user_rows = &USER_ROWS,
    .write_request = messages_write_request,
    .read_usage = messages_read_usage,
    .read_answer = messages_read_answer,
    .scan_answer = messages_scan_answer,
    .events = &MESSAGES_EVENTS,
};
