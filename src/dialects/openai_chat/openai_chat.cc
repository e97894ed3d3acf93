// The chat-completions dialect's table entry.
#include "dialects/openai_chat/openai_chat.h"

// A server of this form keeps its endpoints under a versioned base
// ("http://gpu-box:8000/v1").
static constexpr user_row_form USER_ROWS = {
    .word = "openai",
    .chat_path = "/chat/completions",
    .models_path = "/models",
    .model_list = model_list_shape::data_ids,
    .paging = model_list_paging::single,
    .credential = credential_style::bearer,
    .fixed_header = nullptr,
    .stream_usage_option = true,
};

const dialect OPENAI_CHAT_DIALECT = {
    .user_rows = &USER_ROWS,
    .write_request = openai_chat_write_request,
    .read_usage = openai_chat_read_usage,
    .read_answer = openai_chat_read_answer,
    .scan_answer = openai_chat_scan_answer,
    .events = &OPENAI_CHAT_EVENTS,
};
