// Reading a chat answer in either dialect: the assistant's text, its tool
// calls, a refusal and why it stopped, or the text of a provider error.
// Pure: the row, a status and the answer in; the reply, the audit text and
// the usage out. Values shared with the answer take their own references.
#include "reply/chat_reply.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "common/byte_buffer.h"
#include "common/heap_text.h"
#include "common/json_helpers.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "reply/audit.h"
#include "reply/chat_answer_scan.h"
#include "reply/provider_answer.h"

namespace {

// What the answer's shape holds for the reply.
struct answer_parts {
  sized_text text;
  json_ptr tool_calls;  // a non-empty array, or null
  // The legacy {"name","arguments"} call, borrowed from the answer.
  json_object *function_call = nullptr;
  json_object *refusal = nullptr;  // borrowed from the answer
  json_ptr finish_reason;          // a string, or null
  // The counts' own texts, when the answer was scanned.
  usage_texts count_texts;
  bool has_count_texts = false;
};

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

[[nodiscard]] static bool append_string(byte_buffer *text, json_object *value)
{
  return text->append(json_object_get_string(value),
                      static_cast<size_t>(json_object_get_string_len(value)));
}

// The text gathered, "" when there is none; false when memory ran out.
[[nodiscard]] static bool take_text(byte_buffer *text, answer_parts *parts)
{
  if (text->data() == nullptr) {
    parts->text.text.reset(copy_to_heap("", 0));
    return parts->text.text != nullptr;
  }
  parts->text = text->release();
  return true;
}

// A tool call's arguments are a JSON text: a string stays as sent, any other
// value is written out. New reference, or null.
static json_object *arguments_text(json_object *value)
{
  if (json_object_is_type(value, json_type_string))
    return json_object_get(value);
  size_t len = 0;
  const char *text = json_object_to_json_string_length(
      value, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE, &len);
  if (text == nullptr) return nullptr;
  return json_object_new_string_len(text, static_cast<int>(len));
}

// {"id":…, "type":"function", "function":{"name":…, "arguments":…}}; id,
// name and arguments only when given (arguments may be JSON null, which is
// written "null"). Null when memory runs out.
static json_object *new_tool_call(json_object *id, json_object *name,
                                  bool has_arguments, json_object *arguments)
{
  json_ptr call(json_object_new_object());
  json_ptr function(json_object_new_object());
  if (call == nullptr || function == nullptr) return nullptr;
  if (name != nullptr &&
      !add_member(function.get(), "name", json_object_get(name)))
    return nullptr;
  if (has_arguments &&
      !add_member(function.get(), "arguments", arguments_text(arguments)))
    return nullptr;
  if (id != nullptr && !add_member(call.get(), "id", json_object_get(id)))
    return nullptr;
  if (!add_member(call.get(), "type", json_object_new_string("function")) ||
      !add_member(call.get(), "function", function.release()))
    return nullptr;
  return call.release();
}

static bool append_call(json_object *calls, json_object *call)
{
  if (call == nullptr) return false;
  if (json_object_array_add(calls, call) == 0) return true;
  json_object_put(call);
  return false;
}

// A chat-completions tool call in the form above, keeping any further
// members the provider sent with it (an index, data to send back later).
static json_object *normalised_tool_call(json_object *given)
{
  json_object *function = typed_member(given, "function", json_type_object);
  json_object *arguments = nullptr;
  const bool has_arguments =
      json_object_object_get_ex(function, "arguments", &arguments);
  json_ptr call(new_tool_call(typed_member(given, "id", json_type_string),
                              typed_member(function, "name", json_type_string),
                              has_arguments, arguments));
  if (call == nullptr) return nullptr;
  json_object_object_foreach(given, key, value)
  {
    if (strcmp(key, "id") == 0 || strcmp(key, "type") == 0 ||
        strcmp(key, "function") == 0)
      continue;
    // value may be JSON null, which json-c represents as a null pointer.
    if (json_object_object_add(call.get(), key, json_object_get(value)) != 0) {
      json_object_put(value);
      return nullptr;
    }
  }
  return call.release();
}

static outcome chat_tool_calls(json_object *message, answer_parts *parts)
{
  json_object *given = typed_member(message, "tool_calls", json_type_array);
  const size_t count = given != nullptr ? json_object_array_length(given) : 0;
  if (count == 0) return outcome::ok;
  json_ptr calls(json_object_new_array());
  if (calls == nullptr) return outcome::out_of_memory;
  for (size_t i = 0; i < count; i++) {
    json_object *call = json_object_array_get_idx(given, i);
    // Only a call naming a function is one.
    if (typed_member(call, "function", json_type_object) == nullptr) continue;
    if (!append_call(calls.get(), normalised_tool_call(call)))
      return outcome::out_of_memory;
  }
  if (json_object_array_length(calls.get()) > 0)
    parts->tool_calls = std::move(calls);
  return outcome::ok;
}

// message.content: a string as it is; the "text" parts of an array, joined;
// nothing for null or no content; any other value in its spaced JSON text.
// False when memory runs out.
[[nodiscard]] static bool chat_content_text(json_object *content,
                                            byte_buffer *text)
{
  if (json_object_is_type(content, json_type_string))
    return append_string(text, content);
  if (json_object_is_type(content, json_type_array)) {
    const size_t count = json_object_array_length(content);
    for (size_t i = 0; i < count; i++) {
      json_object *part = json_object_array_get_idx(content, i);
      json_object *part_text = typed_member(part, "text", json_type_string);
      if (string_is(member(part, "type"), "text") && part_text != nullptr &&
          !append_string(text, part_text))
        return false;
    }
    return true;
  }
  if (content == nullptr) return true;
  size_t len = 0;
  const char *spaced =
      json_object_to_json_string_length(content, JSON_C_TO_STRING_SPACED, &len);
  return spaced != nullptr && text->append(spaced, len);
}

// choices[0].message of the chat-completions form. Reasoning members are
// never read.
static outcome read_chat_shape(json_object *answer, answer_parts *parts)
{
  json_object *choices = typed_member(answer, "choices", json_type_array);
  if (choices == nullptr || json_object_array_length(choices) == 0)
    return outcome::declined;
  json_object *choice = json_object_array_get_idx(choices, 0);
  json_object *message = typed_member(choice, "message", json_type_object);
  if (message == nullptr) return outcome::declined;

  byte_buffer text;
  if (!chat_content_text(member(message, "content"), &text) ||
      !take_text(&text, parts))
    return outcome::out_of_memory;
  parts->refusal = typed_member(message, "refusal", json_type_string);
  parts->function_call =
      typed_member(message, "function_call", json_type_object);
  parts->finish_reason.reset(
      json_object_get(typed_member(choice, "finish_reason", json_type_string)));
  return chat_tool_calls(message, parts);
}

const char *chat_finish_reason(const char *stop_reason)
{
  for (const stop_reason_word &word : STOP_REASON_WORDS)
    if (strcmp(stop_reason, word.stop_reason) == 0) return word.finish_reason;
  return stop_reason;
}

// The content blocks of the messages form: every "text" block joined in
// order, every "tool_use" block a tool call; thinking, redacted thinking and
// any other block are not shown.
static outcome read_messages_shape(json_object *answer, answer_parts *parts)
{
  json_object *blocks = typed_member(answer, "content", json_type_array);
  if (blocks == nullptr) return outcome::declined;
  json_ptr calls(json_object_new_array());
  if (calls == nullptr) return outcome::out_of_memory;
  byte_buffer text;
  const size_t count = json_object_array_length(blocks);
  for (size_t i = 0; i < count; i++) {
    json_object *block = json_object_array_get_idx(blocks, i);
    json_object *type = member(block, "type");
    if (string_is(type, "text")) {
      json_object *block_text = typed_member(block, "text", json_type_string);
      if (block_text != nullptr && !append_string(&text, block_text))
        return outcome::out_of_memory;
    } else if (string_is(type, "tool_use")) {
      json_object *input = nullptr;
      const bool has_input = json_object_object_get_ex(block, "input", &input);
      if (!append_call(
              calls.get(),
              new_tool_call(typed_member(block, "id", json_type_string),
                            typed_member(block, "name", json_type_string),
                            has_input, input)))
        return outcome::out_of_memory;
    }
  }
  if (!take_text(&text, parts)) return outcome::out_of_memory;
  if (json_object_array_length(calls.get()) > 0)
    parts->tool_calls = std::move(calls);
  json_object *stop = typed_member(answer, "stop_reason", json_type_string);
  if (stop != nullptr) {
    parts->finish_reason.reset(json_object_new_string(
        chat_finish_reason(json_object_get_string(stop))));
    if (parts->finish_reason == nullptr) return outcome::out_of_memory;
  }
  return outcome::ok;
}

// The HTTP side of the answer, for the members a client reacts to.
struct answer_head {
  long status;
  double retry_after;
};

// One member written into the reply's text as ,"name":value; nothing for a
// null value. False when memory runs out.
[[nodiscard]] static bool append_member(byte_buffer *out, const char *name,
                                        json_object *value)
{
  return value == nullptr ||
         (append_json_raw(out, name) && append_json_value(out, value));
}

// The members after "content" that the answer's shape gave, in the order
// the reply has them.
[[nodiscard]] static bool append_parts(byte_buffer *out,
                                       const answer_parts &parts)
{
  return append_member(out, ",\"tool_calls\":", parts.tool_calls.get()) &&
         append_member(out, ",\"function_call\":", parts.function_call) &&
         append_member(out, ",\"refusal\":", parts.refusal) &&
         append_member(out, ",\"finish_reason\":", parts.finish_reason.get());
}

// {"content":text}, whatever else parts hold, and the error status of head,
// in plain form, into reply; the reply is written as text, never built as a
// json-c object. Takes text (null: memory ran out). False when memory runs
// out.
static bool set_payload(client_reply *reply, sized_text text,
                        const answer_parts *parts, const answer_head &head)
{
  if (!text) return false;
  // The audit record shows the text as the client got it: repaired, when
  // the answer held bytes that are not UTF-8.
  if (!is_utf8(text.data(), text.len)) {
    text = utf8_repaired(text.data(), text.len);
    if (!text) return false;
  }
  byte_buffer out;
  if (!append_json_raw(&out, "{\"content\":") ||
      !append_json_string(&out, text.data(), text.len) ||
      (parts != nullptr && !append_parts(&out, *parts)) ||
      // The counts the provider reported; none leaves the reply as it was.
      (reply->usage != nullptr &&
       !append_reply_usage(&out, reply->usage.get(),
                           parts != nullptr && parts->has_count_texts
                               ? &parts->count_texts
                               : nullptr)) ||
      !append_error_status(&out, head.status, head.retry_after) ||
      !append_json_raw(&out, "}"))
    return false;
  reply->payload = out.release();
  reply->audit_response = std::move(text);
  return true;
}

// A reply whose only text is content, taking text; false when memory runs
// out (text null included).
static bool set_text_payload(client_reply *reply, owned_text text,
                             size_t text_len, const answer_head &head)
{
  return set_payload(reply, sized_text{std::move(text), text_len}, nullptr,
                     head);
}

// "Provider Error: " and the answer's "error" value in its spaced JSON text.
static owned_text error_member_text(json_object *error, size_t *len)
{
  size_t detail_len = 0;
  const char *detail = json_object_to_json_string_length(
      error, JSON_C_TO_STRING_SPACED, &detail_len);
  if (detail == nullptr) return nullptr;
  return owned_text(bounded_text("Provider Error: ", detail, detail_len, len));
}

// The answer as received, or, for an answer made here, its JSON text.
static owned_text raw_text(json_object *answer, const char *body,
                           size_t body_len, size_t *len)
{
  if (body != nullptr || answer == nullptr) {
    *len = body != nullptr ? body_len : 0;
    return owned_text(copy_to_heap(body != nullptr ? body : "", *len));
  }
  return owned_text(json_text_to_heap(answer, JSON_C_TO_STRING_PLAIN, len));
}

static outcome read_shape(json_object *answer, const provider_entry *row,
                          answer_parts *parts)
{
  if (row != nullptr && row->dialect == chat_dialect::anthropic_messages)
    return read_messages_shape(answer, parts);
  return read_chat_shape(answer, parts);
}

// The reply once usage is read: the error member, the answer's shape, the
// error status, or the raw answer, first that applies. False when memory
// runs out.
static bool fill_reply(client_reply *reply, const provider_entry *row,
                       const answer_head &head, json_object *answer,
                       const char *body, size_t body_len)
{
  size_t len = 0;
  json_object *error = member(answer, "error");
  if (error != nullptr) {
    owned_text text = error_member_text(error, &len);
    return set_text_payload(reply, std::move(text), len, head);
  }
  answer_parts parts;
  switch (read_shape(answer, row, &parts)) {
    case outcome::ok:
      return set_payload(reply, std::move(parts.text), &parts, head);
    case outcome::declined:
      break;
    case outcome::too_large:
    case outcome::out_of_memory:
    case outcome::stopped:
      return false;
  }
  if (!is_success_status(head.status)) {
    owned_text text(http_error_text("Provider Error: ", head.status, answer,
                                    body, body_len, &len));
    return set_text_payload(reply, std::move(text), len, head);
  }
  owned_text text = raw_text(answer, body, body_len, &len);
  return set_text_payload(reply, std::move(text), len, head);
}

outcome build_chat_reply_from(const provider_entry *row, long status,
                              json_object *answer, const char *body,
                              size_t body_len, client_reply *reply,
                              double retry_after)
{
  if (answer != nullptr) reply->usage.reset(usage_from_answer(answer, row));
  if (fill_reply(reply, row, {status, retry_after}, answer, body, body_len))
    return outcome::ok;
  reply->payload = {};
  reply->audit_response = {};
  return outcome::out_of_memory;
}

// ---- the scanned path: a chat-completions answer without a whole tree ----

// The value at span read by the strict reader: null for an absent member or
// JSON null. declined only if the scan took what the reader refuses.
static outcome read_span(const json_span &span, json_ptr *value)
{
  value->reset();
  if (span.at == nullptr) return outcome::ok;
  // A string without an escape is the bytes between its quotes: the scan
  // checked them as the reader does (well-formed UTF-8, no control byte).
  if (span.at[0] == '"' && span.len - 2 <= INT_MAX &&
      memchr(span.at, '\\', span.len) == nullptr) {
    value->reset(json_object_new_string_len(span.at + 1,
                                            static_cast<int>(span.len - 2)));
    return *value != nullptr ? outcome::ok : outcome::out_of_memory;
  }
  // An integer that fits in 64 bits is an int64 value, as the reader makes
  // it; "-0" keeps its text there, so it is left to the reader.
  int64_t integer = 0;
  const char *end = span.at + span.len;
  const auto [stop, error] = std::from_chars(span.at, end, integer);
  if (error == std::errc() && stop == end &&
      (integer != 0 || span.at[0] != '-')) {
    value->reset(json_object_new_int64(integer));
    return *value != nullptr ? outcome::ok : outcome::out_of_memory;
  }
  return read_json(span.at, span.len, value);
}

static char first_byte(const json_span &span)
{
  return span.at != nullptr ? span.at[0] : '\0';
}

// usage_from_answer's counts for the chat-completions form, from the
// values read: {"token_in":…, "token_out":…[, "token_cached":…]}, or null
// when a count is missing or memory runs out.
static json_object *scanned_usage(json_ptr input, json_ptr output,
                                  json_ptr cached)
{
  if (input == nullptr || output == nullptr) return nullptr;
  json_ptr usage(json_object_new_object());
  if (usage == nullptr ||
      !add_member(usage.get(), "token_in", input.release()) ||
      !add_member(usage.get(), "token_out", output.release()))
    return nullptr;
  if (cached != nullptr)
    static_cast<void>(
        add_member(usage.get(), "token_cached", cached.release()));
  return usage.release();
}

// The reply from a scanned answer, as the whole-tree path makes it: the
// content, refusal and finish reason when they are strings, the counts
// whatever they are.
static outcome reply_from_spans(const chat_answer_spans &spans,
                                const answer_head &head, client_reply *reply)
{
  json_ptr content, refusal, finish_reason, input, output, cached;
  const json_span *const strings[] = {&spans.content, &spans.refusal,
                                      &spans.finish_reason};
  json_ptr *const string_values[] = {&content, &refusal, &finish_reason};
  for (size_t i = 0; i < std::size(strings); i++) {
    // A member of another type is no string to show.
    if (first_byte(*strings[i]) != '"') continue;
    if (const outcome read = read_span(*strings[i], string_values[i]);
        read != outcome::ok)
      return read;
  }
  const json_span *const counts[] = {
      &spans.prompt_tokens, &spans.completion_tokens, &spans.cached_tokens};
  json_ptr *const count_values[] = {&input, &output, &cached};
  for (size_t i = 0; i < std::size(counts); i++)
    if (const outcome read = read_span(*counts[i], count_values[i]);
        read != outcome::ok)
      return read;

  reply->usage.reset(
      scanned_usage(std::move(input), std::move(output), std::move(cached)));
  answer_parts parts;
  parts.refusal = refusal.get();
  parts.finish_reason = std::move(finish_reason);
  // A number read from outside prints as the text it was read from.
  parts.has_count_texts = true;
  for (size_t i = 0; i < std::size(counts); i++) {
    const char start = first_byte(*counts[i]);
    if (start == '-' || (start >= '0' && start <= '9')) {
      parts.count_texts.text[i] = counts[i]->at;
      parts.count_texts.len[i] = counts[i]->len;
    }
  }
  sized_text text;
  if (content != nullptr) {
    text.len = static_cast<size_t>(json_object_get_string_len(content.get()));
    text.text.reset(
        copy_to_heap(json_object_get_string(content.get()), text.len));
  } else {
    text.text.reset(copy_to_heap("", 0));
  }
  return set_payload(reply, std::move(text), &parts, head)
             ? outcome::ok
             : outcome::out_of_memory;
}

// The reply from a scanned messages answer, as the whole-tree path makes
// it: the text blocks joined, the stop reason in chat words, the counts.
static outcome reply_from_messages_spans(const messages_answer_spans &spans,
                                         const answer_head &head,
                                         client_reply *reply)
{
  byte_buffer text;
  for (size_t i = 0; i < spans.text_count; i++) {
    // A "text" member that is no string adds nothing.
    if (first_byte(spans.texts[i]) != '"') continue;
    json_ptr block_text;
    if (const outcome read = read_span(spans.texts[i], &block_text);
        read != outcome::ok)
      return read;
    if (!append_string(&text, block_text.get())) return outcome::out_of_memory;
  }
  json_ptr stop, input, output, cache_read, cache_creation;
  const json_span *const spans_read[] = {
      &spans.stop_reason, &spans.input_tokens, &spans.output_tokens,
      &spans.cache_read, &spans.cache_creation};
  json_ptr *const values[] = {&stop, &input, &output, &cache_read,
                              &cache_creation};
  for (size_t i = 0; i < std::size(spans_read); i++)
    if (const outcome read = read_span(*spans_read[i], values[i]);
        read != outcome::ok)
      return read;
  json_ptr cached(
      anthropic_cached_count(cache_read.get(), cache_creation.get()));
  reply->usage.reset(
      scanned_usage(std::move(input), std::move(output), std::move(cached)));

  answer_parts parts;
  if (!take_text(&text, &parts)) return outcome::out_of_memory;
  if (is_string(stop.get())) {
    parts.finish_reason.reset(json_object_new_string(
        chat_finish_reason(json_object_get_string(stop.get()))));
    if (parts.finish_reason == nullptr) return outcome::out_of_memory;
  }
  // A number read from outside prints as the text it was read from; the
  // cached count is a sum, printed from its value.
  parts.has_count_texts = true;
  const json_span *const counts[] = {&spans.input_tokens, &spans.output_tokens};
  for (size_t i = 0; i < std::size(counts); i++) {
    const char start = first_byte(*counts[i]);
    if (start == '-' || (start >= '0' && start <= '9')) {
      parts.count_texts.text[i] = counts[i]->at;
      parts.count_texts.len[i] = counts[i]->len;
    }
  }
  return set_payload(reply, std::move(parts.text), &parts, head)
             ? outcome::ok
             : outcome::out_of_memory;
}

// The reply straight from the answer's text when the row reads the
// chat-completions or the messages form with its usage and the answer is
// in that form with nothing unusual on the way; declined sends it to the
// whole tree.
static outcome build_scanned_reply(const provider_entry *row,
                                   const char *answer, size_t answer_len,
                                   const answer_head &head, client_reply *reply)
{
  if (row != nullptr && row->dialect == chat_dialect::anthropic_messages) {
    messages_answer_spans spans;
    if (row->usage != usage_shape::anthropic ||
        !scan_messages_answer(answer, answer_len, &spans))
      return outcome::declined;
    return reply_from_messages_spans(spans, head, reply);
  }
  if (row != nullptr && row->usage != usage_shape::openai)
    return outcome::declined;
  chat_answer_spans spans;
  if (!scan_chat_answer(answer, answer_len, &spans)) return outcome::declined;
  return reply_from_spans(spans, head, reply);
}

outcome build_chat_reply(const provider_entry *row, long status,
                         const char *answer, size_t answer_len,
                         client_reply *reply, double retry_after)
{
  switch (build_scanned_reply(row, answer, answer_len, {status, retry_after},
                              reply)) {
    case outcome::ok:
      return outcome::ok;
    case outcome::declined:
      break;
    case outcome::too_large:
    case outcome::out_of_memory:
    case outcome::stopped:
      reply->payload = {};
      reply->audit_response = {};
      return outcome::out_of_memory;
  }
  json_ptr parsed;
  if (parse_answer(answer, answer_len, &parsed) != outcome::ok)
    return outcome::out_of_memory;
  return build_chat_reply_from(row, status, parsed.get(), answer, answer_len,
                               reply, retry_after);
}
