// Ollama's table entry: the chat-completions functions, its own counts.
// Its answers are always read whole, as the scan knows only the
// chat-completions counts.
#include "dialects/ollama/ollama.h"

#include "common/json_helpers.h"
#include "dialects/openai_chat/openai_chat.h"
#include "dialects/usage.h"

// prompt_eval_count and eval_count at the top level, else the
// chat-completions counts.
static json_object *read_usage(json_object *answer)
{
  json_object *usage = usage_of(answer, "prompt_eval_count", "eval_count");
  if (usage == nullptr)
    usage =
        usage_of(member(answer, "usage"), "prompt_tokens", "completion_tokens");
  if (usage != nullptr)
    add_cached_count(usage, openai_chat_cached_count(answer));
  return usage;
}

// Under the server's root: the chat-completions endpoint under /v1, the
// model list its own.
static constexpr user_row_form USER_ROWS = {
    .word = "ollama",
    .chat_path = "/v1/chat/completions",
    .models_path = "/api/tags",
    .model_list = model_list_shape::models_names,
    .paging = model_list_paging::single,
    .credential = credential_style::bearer,
    .fixed_header = nullptr,
    .stream_usage_option = true,
};

const dialect OLLAMA_DIALECT = {
    .user_rows = &USER_ROWS,
    .write_request = openai_chat_write_request,
    .read_usage = read_usage,
    .read_answer = openai_chat_read_answer,
    .events = &OPENAI_CHAT_EVENTS,
};
