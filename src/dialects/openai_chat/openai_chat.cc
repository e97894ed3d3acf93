// The chat-completions dialect's table entry.
#include "dialects/openai_chat/openai_chat.h"

const dialect OPENAI_CHAT_DIALECT = {
    .write_request = openai_chat_write_request,
    .read_usage = openai_chat_read_usage,
    .read_answer = openai_chat_read_answer,
    .scan_answer = openai_chat_scan_answer,
    .events = &OPENAI_CHAT_EVENTS,
};
