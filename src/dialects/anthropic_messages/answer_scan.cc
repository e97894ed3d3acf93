// The members of a messages answer the scan looks for.
#include "dialects/anthropic_messages/answer_scan.h"

#include <cstring>
#include <iterator>

// One content block: its type and text are noted; a text block's text joins
// the list, a tool call leaves the answer to the whole tree.
static bool scan_block(json_scanner *s, int depth, void *context)
{
  auto *spans = static_cast<messages_answer_spans *>(context);
  json_span type, text;
  const json_wanted_member wanted[] = {
      {"type", &type, nullptr},
      {"text", &text, nullptr},
  };
  if (s->at < s->end && *s->at != '{') return json_scan_value(s, depth);
  if (!json_scan_object(s, depth, wanted, std::size(wanted), spans))
    return false;
  // A type written with an escape might still read "text" or "tool_use".
  const char start = json_span_first_byte(type);
  if (start != '"' || memchr(type.at, '\\', type.len) != nullptr)
    return start != '"';
  if (json_span_is(type, "\"tool_use\"")) return false;
  if (!json_span_is(type, "\"text\"")) return true;
  if (text.at == nullptr) return true;
  if (spans->text_count == SCANNED_TEXT_BLOCKS) return false;
  spans->texts[spans->text_count++] = text;
  return true;
}

static bool scan_blocks(json_scanner *s, int depth, void *spans)
{
  return json_scan_elements(s, depth, scan_block, spans);
}

static bool scan_usage(json_scanner *s, int depth, void *context)
{
  auto *spans = static_cast<messages_answer_spans *>(context);
  const json_wanted_member wanted[] = {
      {"input_tokens", &spans->input_tokens, nullptr},
      {"output_tokens", &spans->output_tokens, nullptr},
      {"cache_read_input_tokens", &spans->cache_read, nullptr},
      {"cache_creation_input_tokens", &spans->cache_creation, nullptr},
  };
  return json_scan_object_or_value(s, depth, wanted, std::size(wanted), spans);
}

bool scan_messages_answer(const char *text, size_t len,
                          messages_answer_spans *spans)
{
  *spans = {};
  json_scanner s{text, text + len};
  const json_wanted_member wanted[] = {
      {"error", &spans->error, nullptr},
      {"content", &spans->content, scan_blocks},
      {"stop_reason", &spans->stop_reason, nullptr},
      {"usage", &spans->usage, scan_usage},
  };
  if (!json_scan_object(&s, 0, wanted, std::size(wanted), spans)) return false;
  return json_scan_is_at_end(&s) && spans->content.at != nullptr &&
         (spans->error.at == nullptr ||
          json_span_first_byte(spans->error) == 'n');
}
