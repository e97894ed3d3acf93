// A messages answer into the answer form: from its tree, or from its text
// when the scan finds it ordinary.
#include <json-c/json.h>

#include <cstring>
#include <iterator>

#include "common/json_helpers.h"
#include "dialects/anthropic_messages/answer_scan.h"
#include "dialects/anthropic_messages/anthropic_messages.h"
#include "dialects/usage.h"

namespace {

// Pairs a stop reason of the messages form with the finish reason that replaces it.
struct stop_reason_word {
  const char *stop_reason;
  const char *finish_reason;
};

constexpr stop_reason_word STOP_REASON_WORDS[] = {
    {"end_turn", "stop"},       {"stop_sequence", "stop"},
    {"max_tokens", "length"},   {"model_context_window_exceeded", "length"},
    {"tool_use", "tool_calls"}, {"refusal", "content_filter"},
};

}  // namespace

// Returns either a literal from the table or the argument itself, so the result may live no longer
// than stop_reason does. The argument must not be null, since strcmp reads it.
const char *chat_finish_reason(const char *stop_reason)
{
  for (const stop_reason_word &word : STOP_REASON_WORDS)
    if (strcmp(stop_reason, word.stop_reason) == 0) return word.finish_reason;
  return stop_reason;
}

// The stop reason (a string, borrowed) as the answer form's finish reason;
// false when memory runs out.
static bool take_stop_reason(json_object *stop, chat_answer *out)
{
  // json_object_new_string copies the text, so an unmapped reason, which still points into stop,
  // need not outlive this call.
  out->finish_reason.reset(
      json_object_new_string(chat_finish_reason(json_object_get_string(stop))));
  return out->finish_reason != nullptr;
}

outcome messages_read_answer(json_object *answer, chat_answer *out)
{
  // Content that is missing or no array is declined before anything is written to out.
  json_object *blocks = typed_member(answer, "content", json_type_array);
  if (blocks == nullptr) return outcome::declined;
  // Gathered apart and moved into out only when a call was found, so an answer without tool calls
  // leaves out->tool_calls as it was.
  json_ptr calls(json_object_new_array());
  if (calls == nullptr) return outcome::out_of_memory;
  byte_buffer text;
  const size_t count = json_object_array_length(blocks);
  for (size_t i = 0; i < count; i++) {
    json_object *block = json_object_array_get_idx(blocks, i);
    json_object *type = member(block, "type");
    if (string_is(type, "text")) {
      json_object *block_text = typed_member(block, "text", json_type_string);
      if (block_text != nullptr && !append_string_value(&text, block_text))
        return outcome::out_of_memory;
    } else if (string_is(type, "tool_use")) {
      json_object *input = nullptr;
      // json-c gives a null pointer for a JSON null as well as for an absent member; has_input
      // tells the two apart.
      const bool has_input = json_object_object_get_ex(block, "input", &input);
      if (!append_tool_call(
              calls.get(),
              new_tool_call(typed_member(block, "id", json_type_string),
                            typed_member(block, "name", json_type_string),
                            has_input, input)))
        return outcome::out_of_memory;
    }
  }
  // Text on both sides of a tool call ends up in one string: blocks "Hel", a tool_use, then "lo"
  // give "Hello" and one call.
  if (!take_answer_text(&text, out)) return outcome::out_of_memory;
  if (json_object_array_length(calls.get()) > 0)
    out->tool_calls = std::move(calls);
  json_object *stop = typed_member(answer, "stop_reason", json_type_string);
  if (stop != nullptr && !take_stop_reason(stop, out))
    return outcome::out_of_memory;
  return outcome::ok;
}

// ---- from the answer's text ------------------------------------------------

outcome messages_scan_answer(const char *text, size_t len, chat_answer *out)
{
  messages_answer_spans spans;
  // Tool calls are among what the scan turns down, so the code below handles text blocks only.
  if (!scan_messages_answer(text, len, &spans)) return outcome::declined;
  byte_buffer gathered;
  for (size_t i = 0; i < spans.text_count; i++) {
    // A "text" member that is no string adds nothing.
    if (json_span_first_byte(spans.texts[i]) != '"') continue;
    // Only the small values found by the scan are parsed, which decodes their escapes without
    // building a tree of the whole answer.
    json_ptr block_text;
    if (const outcome read = read_json_span(spans.texts[i], &block_text);
        read != outcome::ok)
      return read;
    if (!append_string_value(&gathered, block_text.get()))
      return outcome::out_of_memory;
  }
  json_ptr stop, input, output, cache_read, cache_creation;
  const json_span *const spans_read[] = {
      &spans.stop_reason, &spans.input_tokens, &spans.output_tokens,
      &spans.cache_read, &spans.cache_creation};
  // Runs parallel to spans_read: the same index must name the same member in both arrays.
  json_ptr *const values[] = {&stop, &input, &output, &cache_read,
                              &cache_creation};
  for (size_t i = 0; i < std::size(spans_read); i++)
    if (const outcome read = read_json_span(*spans_read[i], values[i]);
        read != outcome::ok)
      return read;
  // With 100 tokens read from the cache and 20 written to it, the cached count is 120;
  // input_tokens is passed on without them.
  json_ptr cached(
      messages_cached_count(cache_read.get(), cache_creation.get()));
  out->usage.reset(
      usage_of_counts(std::move(input), std::move(output), std::move(cached)));
  if (!take_answer_text(&gathered, out)) return outcome::out_of_memory;
  // A stop reason that is JSON null sets no finish reason.
  if (is_string(stop.get()) && !take_stop_reason(stop.get(), out))
    return outcome::out_of_memory;
  // A number read from outside prints as the text it was read from; the
  // cached count is a sum, printed from its value.
  out->has_count_texts = true;
  // The spans point into the caller's text, which must therefore stay unchanged up to here.
  keep_count_text(out, 0, spans.input_tokens);
  keep_count_text(out, 1, spans.output_tokens);
  return outcome::ok;
}
