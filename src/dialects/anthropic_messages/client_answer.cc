// The messages form's message, error and model objects, written as text
// straight into the buffer (common/json_writer.h); values that came from a
// provider (counts, a tool call's input) keep the text they came with.
#include "dialects/anthropic_messages/client_answer.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/json_helpers.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/utf8.h"

// Builds the JSON replies piece by piece, appending to a caller's buffer in the order the members
// appear. The bool helpers return false when an append fails, && chains stop at the first failure,
// and written turns that into out_of_memory. An answer runs from its head through the content
// blocks to the stop reason and usage; only the tool calls' arguments can end it with declined.
// Nothing already appended is taken back on failure, so out holds usable JSON only after ok.
// Errors and model lists are written by separate functions over the same helpers.
static outcome written(bool added)
{
  return added ? outcome::ok : outcome::out_of_memory;
}

static bool append_string(byte_buffer *out, const char *text)
{
  return append_json_string(out, text, strlen(text));
}

// A string the daemon passes on (an error's words), repaired where it is
// not UTF-8.
static bool append_utf8(byte_buffer *out, const char *text)
{
  // The text must be non-null and NUL-terminated, as strlen sets its length. Text that is already
  // UTF-8 goes out without a copy; a repair that yields nothing returns false, which the caller
  // reports as out_of_memory.
  const size_t len = strlen(text);
  if (is_utf8(text, len)) return append_json_string(out, text, len);
  const sized_text repaired = utf8_repaired(text, len);
  return repaired && append_json_string(out, repaired.data(), repaired.len);
}

// ---- why it stopped -------------------------------------------------------

namespace {

struct finish_word {
  const char *finish_reason;
  const char *stop_reason;
};

// Matched by exact word. A finish reason that is not listed here is passed to the client
// unchanged, so a new row is needed only where the two forms use different words.
constexpr finish_word FINISH_WORDS[] = {
    {"stop", "end_turn"},          {"length", "max_tokens"},
    {"tool_calls", "tool_use"},    {"function_call", "tool_use"},
    {"content_filter", "refusal"},
};

}  // namespace

// The order of the tests decides: a refusal wins over everything, then tool calls, then the
// provider's own word. Tool calls override only an absent reason or "stop", so an answer with
// calls that finished with "length" still gives max_tokens.
const char *messages_stop_reason(const chat_answer &answer)
{
  if (answer.refusal != nullptr) return "refusal";
  json_object *finish = answer.finish_reason.get();
  const bool is_stop = finish == nullptr || string_is(finish, "stop");
  // Some providers finish a turn of tool calls as if it were text.
  if (answer.tool_calls != nullptr && is_stop) return "tool_use";
  // Covers a missing reason without tool calls, and a reason that is not a string.
  if (!is_string(finish)) return "end_turn";
  for (const finish_word &word : FINISH_WORDS)
    if (string_is(finish, word.finish_reason)) return word.stop_reason;
  // The pointer belongs to the answer's finish_reason object, so it must be used before the answer
  // is freed.
  return json_object_get_string(finish);
}

// ---- counts ---------------------------------------------------------------

// A count of the answer form: the text it came with where the answer was
// read from text, else the value; 0 when there is none.
static bool append_count(byte_buffer *out, const chat_answer &answer,
                         size_t index, json_object *value)
{
  // The index picks the count in count_texts: 0 is the input count and 1 the output count, as
  // append_messages_usage passes them. The stored text wins over value, so the digits go out as
  // they arrived.
  if (answer.has_count_texts && answer.count_texts.text[index] != nullptr)
    return out->append(answer.count_texts.text[index],
                       answer.count_texts.len[index]);
  if (value == nullptr) return append_json_raw(out, "0");
  return append_json_value(out, value);
}

bool append_messages_usage(byte_buffer *out, const chat_answer &answer,
                           const client_answer_names &names)
{
  json_object *usage = answer.usage.get();
  json_object *input = member(usage, "token_in");
  json_object *output = member(usage, "token_out");
  json_object *cached = member(usage, "token_cached");
  // The fragment opens with a comma, so it must follow another member of an object that the caller
  // has open and later closes.
  if (!append_json_raw(out, ",\"usage\":{\"input_tokens\":")) return false;
  // Both counts must be integers and the cached one above zero. Otherwise nothing is subtracted,
  // and the input count keeps its original text through append_count.
  const bool takes_cached_out = names.input_includes_cached &&
                                json_object_is_type(input, json_type_int) &&
                                json_object_is_type(cached, json_type_int) &&
                                json_object_get_int64(cached) > 0;
  if (takes_cached_out) {
    const int64_t in = json_object_get_int64(input);
    const int64_t from_cache = json_object_get_int64(cached);
    // With token_in 1200 and token_cached 1000, input_tokens is 200 and cache_read_input_tokens
    // below is 1000. A cached count larger than the input, such as 8 against 5, gives 0 rather
    // than a negative number.
    json_ptr left(json_object_new_int64(in > from_cache ? in - from_cache : 0));
    if (left == nullptr || !append_json_value(out, left.get())) return false;
  } else if (!append_count(out, answer, 0, input)) {
    return false;
  }
  if (!append_json_raw(out, ",\"output_tokens\":") ||
      !append_count(out, answer, 1, output))
    return false;
  // The member is left out when there is no cached count, while a cached count of 0 is still
  // written.
  if (cached != nullptr &&
      (!append_json_raw(out, ",\"cache_read_input_tokens\":") ||
       !append_json_value(out, cached)))
    return false;
  return append_json_raw(out, "}");
}

// ---- content blocks -------------------------------------------------------

// The arguments text with the white space around it left out.
static void trimmed(const char **text, size_t *len)
{
  // These four are the only white space JSON allows between tokens; isspace would also take
  // vertical tab and form feed.
  auto is_space = [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
  };
  while (*len > 0 && is_space(**text)) {
    (*text)++;
    (*len)--;
  }
  while (*len > 0 && is_space((*text)[*len - 1])) (*len)--;
}

outcome append_tool_input(byte_buffer *out, json_object *call)
{
  json_object *arguments = string_member(member(call, "function"), "arguments");
  const char *text =
      arguments != nullptr ? json_object_get_string(arguments) : "";
  size_t len = arguments != nullptr
                   ? static_cast<size_t>(json_object_get_string_len(arguments))
                   : 0;
  // Only the pointer and length move, with no copy made. The trimmed text may therefore have no
  // NUL at its end, and len has to go with it from here on.
  trimmed(&text, &len);
  // Reached for missing arguments, an empty string and white space alone, since a tool call
  // without parameters still needs an object as its input.
  if (len == 0) return written(append_json_raw(out, "{}"));
  json_ptr parsed;
  // The parse is only a check, and its result is dropped. Text that breaks off, such as {"a":1, is
  // declined, and so is [1], which is valid JSON but no object. Running out of memory is returned
  // first, so that it is not mistaken for bad arguments.
  const outcome read = read_json(text, len, &parsed);
  if (read == outcome::out_of_memory) return read;
  if (read != outcome::ok ||
      !json_object_is_type(parsed.get(), json_type_object))
    return outcome::declined;
  return written(out->append(text, len));
}

// {"type":"text","text":…}
static bool append_text_block(byte_buffer *out, const char *text, size_t len)
{
  return append_json_raw(out, "{\"type\":\"text\",\"text\":") &&
         append_json_string(out, text, len) && append_json_raw(out, "}");
}

bool append_tool_use_names(byte_buffer *out, json_object *call, size_t index)
{
  json_object *id = string_member(call, "id");
  json_object *name = string_member(member(call, "function"), "name");
  // Writes bare members with no braces or outer commas, so the caller can place them inside an
  // object of its own.
  if (!append_json_raw(out, "\"id\":")) return false;
  // A provider that names no call gets a name for it, which the client
  // sends back with the result.
  char made_id[32];
  // The index is the call's position in the answer, so made-up ids differ from one another: the
  // third call without an id becomes call_2. The longest result, five letters and signs plus 20
  // digits and the NUL, fits in 32 bytes.
  snprintf(made_id, sizeof made_id, "call_%zu", index);
  return (id != nullptr ? append_json_value(out, id)
                        : append_string(out, made_id)) &&
         append_json_raw(out, ",\"name\":") &&
         (name != nullptr ? append_json_value(out, name)
                          : append_string(out, ""));
}

// {"type":"tool_use","id":…,"name":…,"input":…} for call number index.
static outcome append_tool_use(byte_buffer *out, json_object *call,
                               size_t index)
{
  if (!append_json_raw(out, "{\"type\":\"tool_use\",") ||
      !append_tool_use_names(out, call, index) ||
      !append_json_raw(out, ",\"input\":"))
    return outcome::out_of_memory;
  const outcome input = append_tool_input(out, call);
  if (input != outcome::ok) return input;
  return written(append_json_raw(out, "}"));
}

// The content blocks, comma-joined: text, refusal, tool calls; an empty
// text block when the answer has none of them.
static outcome append_blocks(byte_buffer *out, const chat_answer &answer)
{
  bool has_block = false;
  // Must be called before each block is written. The first call only sets has_block and later ones
  // add the comma, so text followed by two tool calls gets two commas. It returns false only when
  // the comma could not be appended.
  auto next = [&]() {
    const bool comma = has_block;
    has_block = true;
    return !comma || append_json_raw(out, ",");
  };
  if (answer.text.len > 0 &&
      (!next() || !append_text_block(out, answer.text.data(), answer.text.len)))
    return outcome::out_of_memory;
  json_object *refusal = answer.refusal.get();
  if (is_string(refusal) &&
      (!next() || !append_text_block(out, json_object_get_string(refusal),
                                     static_cast<size_t>(
                                         json_object_get_string_len(refusal)))))
    return outcome::out_of_memory;
  json_object *calls = answer.tool_calls.get();
  // The type is tested first because json-c's array length call requires an array; anything else
  // counts as no calls.
  const size_t count = json_object_is_type(calls, json_type_array)
                           ? json_object_array_length(calls)
                           : 0;
  for (size_t i = 0; i < count; i++) {
    if (!next()) return outcome::out_of_memory;
    const outcome status =
        append_tool_use(out, json_object_array_get_idx(calls, i), i);
    if (status != outcome::ok) return status;
  }
  // Keeps the content array from being empty when there was no text, no refusal and no call.
  if (!has_block && !append_text_block(out, "", 0))
    return outcome::out_of_memory;
  return outcome::ok;
}

outcome messages_write_answer(const chat_answer &answer,
                              const client_answer_names &names,
                              byte_buffer *out)
{
  if (!append_json_raw(out, "{\"id\":") || !append_string(out, names.id) ||
      !append_json_raw(out,
                       ",\"type\":\"message\",\"role\":\"assistant\","
                       "\"model\":") ||
      !append_string(out, names.model) ||
      !append_json_raw(out, ",\"content\":["))
    return outcome::out_of_memory;
  // A declined status goes up unchanged, with out already holding the head of the message and
  // perhaps some blocks.
  const outcome blocks = append_blocks(out, answer);
  if (blocks != outcome::ok) return blocks;
  return written(append_json_raw(out, "],\"stop_reason\":") &&
                 append_string(out, messages_stop_reason(answer)) &&
                 append_json_raw(out, ",\"stop_sequence\":null") &&
                 append_messages_usage(out, answer, names) &&
                 append_json_raw(out, "}"));
}

// ---- errors ---------------------------------------------------------------

namespace {

struct status_type {
  long status;
  const char *type;
};

constexpr status_type STATUS_TYPES[] = {
    {400, "invalid_request_error"}, {401, "authentication_error"},
    {402, "billing_error"},         {403, "permission_error"},
    {404, "not_found_error"},       {413, "request_too_large"},
    {429, "rate_limit_error"},      {503, "overloaded_error"},
    {504, "timeout_error"},         {529, "overloaded_error"},
};

}  // namespace

const char *messages_error_type(long status)
{
  for (const status_type &known : STATUS_TYPES)
    if (known.status == status) return known.type;
  // Statuses outside the table fall back by range: 422 becomes invalid_request_error, while 500
  // and anything else outside 400 to 499 becomes api_error.
  return status >= 400 && status < 500 ? "invalid_request_error" : "api_error";
}

outcome messages_write_error(long status, const char *message, byte_buffer *out)
{
  // The message goes through append_utf8 because its words may come from elsewhere; the type is
  // one of this file's own literals and needs no such check.
  return written(
      append_json_raw(out, "{\"type\":\"error\",\"error\":{\"type\":") &&
      append_string(out, messages_error_type(status)) &&
      append_json_raw(out, ",\"message\":") && append_utf8(out, message) &&
      append_json_raw(out, "}}"));
}

// ---- model lists ----------------------------------------------------------

// A row's list gives names alone: the date is the epoch's.
static constexpr char UNKNOWN_DATE[] = "1970-01-01T00:00:00Z";

static bool append_model(byte_buffer *out, const char *id, size_t len)
{
  // The id serves as the display name too, as no other name is passed in.
  return append_json_raw(out, "{\"type\":\"model\",\"id\":") &&
         append_json_string(out, id, len) &&
         append_json_raw(out, ",\"display_name\":") &&
         append_json_string(out, id, len) &&
         append_json_raw(out, ",\"created_at\":") &&
         append_string(out, UNKNOWN_DATE) && append_json_raw(out, "}");
}

outcome messages_write_model(const char *id, byte_buffer *out)
{
  return written(append_model(out, id, strlen(id)));
}

// The id of an element of the list, or JSON null for none.
static bool append_end_id(byte_buffer *out, json_object *id)
{
  return id != nullptr ? append_json_value(out, id)
                       : append_json_raw(out, "null");
}

outcome messages_write_model_list(json_object *ids, byte_buffer *out)
{
  if (!append_json_raw(out, "{\"data\":[")) return outcome::out_of_memory;
  // ids must be a JSON array, since its length is read without a type check.
  const size_t count = json_object_array_length(ids);
  json_object *first = nullptr;
  json_object *last = nullptr;
  for (size_t i = 0; i < count; i++) {
    json_object *id = json_object_array_get_idx(ids, i);
    if (!is_string(id)) continue;
    // The comma depends on first, not on i, because elements that are not strings are skipped. For
    // [7,"a","b"] the 7 is passed over, "a" is written without a comma before it, and first_id is
    // "a" and last_id "b".
    if ((first != nullptr && !append_json_raw(out, ",")) ||
        !append_model(out, json_object_get_string(id),
                      static_cast<size_t>(json_object_get_string_len(id))))
      return outcome::out_of_memory;
    // Both pointers are borrowed from ids, so no reference is taken or released.
    if (first == nullptr) first = id;
    last = id;
  }
  // has_more is always false because the whole list goes out in one reply.
  return written(append_json_raw(out, "],\"has_more\":false,\"first_id\":") &&
                 append_end_id(out, first) &&
                 append_json_raw(out, ",\"last_id\":") &&
                 append_end_id(out, last) && append_json_raw(out, "}"));
}
