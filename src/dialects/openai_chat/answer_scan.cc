// The members of a chat-completions answer the scan looks for, container by
// container.
#include "dialects/openai_chat/answer_scan.h"

#include <iterator>

// Innermost link of a chain that nests as the answer does: each handler lists the members wanted
// in its container, the span each fills and, where a member must be entered, the next handler. The
// spans travel down as the untyped context.
static bool scan_details(json_scanner *s, int depth, void *context)
{
  auto *spans = static_cast<chat_answer_spans *>(context);
  const json_wanted_member wanted[] = {
      {"cached_tokens", &spans->cached_tokens, nullptr},
  };
  return json_scan_object_or_value(s, depth, wanted, std::size(wanted), spans);
}

static bool scan_usage(json_scanner *s, int depth, void *context)
{
  auto *spans = static_cast<chat_answer_spans *>(context);
  const json_wanted_member wanted[] = {
      {"prompt_tokens", &spans->prompt_tokens, nullptr},
      {"completion_tokens", &spans->completion_tokens, nullptr},
      {"prompt_tokens_details", &spans->prompt_tokens_details, scan_details},
  };
  // A usage of another shape, such as null, need not end the scan, unlike a choice or message that
  // is no object.
  return json_scan_object_or_value(s, depth, wanted, std::size(wanted), spans);
}

static bool scan_message(json_scanner *s, int depth, void *context)
{
  auto *spans = static_cast<chat_answer_spans *>(context);
  const json_wanted_member wanted[] = {
      {"content", &spans->content, nullptr},
      {"refusal", &spans->refusal, nullptr},
      {"function_call", &spans->function_call, nullptr},
      {"tool_calls", &spans->tool_calls, nullptr},
  };
  // The values are only located here; needs_whole_tree judges their types once the scan is over.
  return json_scan_object(s, depth, wanted, std::size(wanted), spans);
}

// The first choice is the one the reply shows.
static bool scan_first_choice(json_scanner *s, int depth, void *context)
{
  auto *spans = static_cast<chat_answer_spans *>(context);
  const json_wanted_member wanted[] = {
      {"message", &spans->message, scan_message},
      {"finish_reason", &spans->finish_reason, nullptr},
  };
  return json_scan_object(s, depth, wanted, std::size(wanted), spans);
}

static bool scan_choices(json_scanner *s, int depth, void *spans)
{
  return json_scan_first_element(s, depth, scan_first_choice, spans);
}

// What the reply reads from values other than strings and counts: an error
// to show, tool calls to rewrite, content in parts or of another type.
static bool needs_whole_tree(const chat_answer_spans &spans)
{
  // The first byte gives a JSON value's type, and '\0' means the member is absent. Content given
  // as [{"type":"text"}] starts with '[' and needs the tree, while null starts with 'n' and does
  // not.
  const char content = json_span_first_byte(spans.content);
  return (spans.error.at != nullptr &&
          json_span_first_byte(spans.error) != 'n') ||
         json_span_first_byte(spans.tool_calls) == '[' ||
         json_span_first_byte(spans.function_call) == '{' ||
         (content != '\0' && content != '"' && content != 'n');
}

// The spans are cleared first, so a null at afterwards means the member was not met. After false
// they may be partly filled.
bool scan_chat_answer(const char *text, size_t len, chat_answer_spans *spans)
{
  *spans = {};
  json_scanner s{text, text + len};
  const json_wanted_member wanted[] = {
      {"error", &spans->error, nullptr},
      {"choices", &spans->choices, scan_choices},
      {"usage", &spans->usage, scan_usage},
  };
  if (!json_scan_object(&s, 0, wanted, std::size(wanted), spans)) return false;
  // Bytes left after the object refuse the answer, and so does a choices array that yielded no
  // message.
  return json_scan_is_at_end(&s) && spans->message.at != nullptr &&
         !needs_whole_tree(*spans);
}
