// The messages dialect's table entry.
#include "dialects/anthropic_messages/anthropic_messages.h"

#include "dialects/anthropic_messages/client_answer.h"
#include "dialects/anthropic_messages/client_request.h"
#include "dialects/anthropic_messages/client_stream.h"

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
    // Cache reads and writes are counted apart from input_tokens.
    .input_includes_cached = false,
    .read_request = messages_read_request,
    .write_answer = messages_write_answer,
    .write_stream_text = messages_write_stream_text,
    .write_stream_end = messages_write_stream_end,
    .write_stream_error = messages_write_stream_error,
    .write_stream_ping = messages_write_stream_ping,
    .write_error = messages_write_error,
    .write_model_list = messages_write_model_list,
    .write_model = messages_write_model,
};
