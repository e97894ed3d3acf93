// Token usage read from provider answers, and the text of the one-line audit
// records that -g writes. Pure: the record's values in, its line out.
#include "reply/audit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "common/json_helpers.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "reply/reply.h"

namespace {

// Where one provider's answer keeps its two counts. container null: the
// counts are members of the answer itself.
struct usage_location {
  const char *container;
  const char *input;
  const char *output;
};

constexpr usage_location ANTHROPIC_USAGE = {"usage", "input_tokens",
                                            "output_tokens"};
constexpr usage_location OPENAI_USAGE = {"usage", "prompt_tokens",
                                         "completion_tokens"};
constexpr usage_location OLLAMA_NATIVE_USAGE = {nullptr, "prompt_eval_count",
                                                "eval_count"};

}  // namespace

// {"token_in":…, "token_out":…} sharing both values with answer, or null when
// the shape is not there.
static json_object *usage_in_shape(json_object *answer,
                                   const usage_location &shape)
{
  json_object *holder =
      shape.container != nullptr ? member(answer, shape.container) : answer;
  json_object *input = member(holder, shape.input);
  json_object *output = member(holder, shape.output);
  if (input == nullptr || output == nullptr) return nullptr;

  json_object *usage = json_object_new_object();
  if (usage == nullptr) return nullptr;
  // The values stay the provider's own: no type test, no conversion.
  if (!add_member(usage, "token_in", json_object_get(input)) ||
      !add_member(usage, "token_out", json_object_get(output))) {
    json_object_put(usage);
    return nullptr;
  }
  return usage;
}

// Adds a copy of text under key unless text is null. A value that cannot be
// made leaves the member out rather than writing it as null.
static void add_text(json_object *record, const char *key, const char *text)
{
  if (text != nullptr)
    static_cast<void>(
        add_member(record, key, new_utf8_string(text, strlen(text))));
}

// Adds text under key, cut to max_text bytes at a character boundary (0:
// whole) unless text is null; true when it was cut.
static bool add_cut_text(json_object *record, const char *key, const char *text,
                         size_t max_text)
{
  if (text == nullptr) return false;
  const size_t len = strlen(text);
  const size_t kept = max_text == 0 ? len : utf8_safe_cut(text, len, max_text);
  static_cast<void>(add_member(record, key, new_utf8_string(text, kept)));
  return kept < len;
}

// Adds value under key (takes it); null adds nothing.
static void add_value(json_object *record, const char *key, json_object *value)
{
  static_cast<void>(add_member(record, key, value));
}

json_object *anthropic_cached_count(json_object *read, json_object *created)
{
  const bool has_read = json_object_is_type(read, json_type_int);
  const bool has_created = json_object_is_type(created, json_type_int);
  if (!has_read && !has_created) return nullptr;
  const int64_t read_count = has_read ? json_object_get_int64(read) : 0;
  const int64_t created_count =
      has_created ? json_object_get_int64(created) : 0;
  // Counts are the provider's to choose: a sum past 64 bits stops at the
  // bound instead of overflowing.
  int64_t sum = 0;
  if (__builtin_add_overflow(read_count, created_count, &sum))
    sum = read_count < 0 ? INT64_MIN : INT64_MAX;
  return json_object_new_int64(sum);
}

static json_object *anthropic_cached(json_object *answer)
{
  json_object *usage = member(answer, "usage");
  return anthropic_cached_count(member(usage, "cache_read_input_tokens"),
                                member(usage, "cache_creation_input_tokens"));
}

// OpenAI counts cached tokens inside prompt_tokens and names them apart;
// taken as the provider sent it. New reference, or null.
static json_object *openai_cached(json_object *answer)
{
  json_object *details =
      member(member(answer, "usage"), "prompt_tokens_details");
  return json_object_get(member(details, "cached_tokens"));
}

// Adds "token_cached" to usage when the answer has a count of cached input
// tokens; memory running out leaves the member out.
static void add_cached(json_object *usage, json_object *answer,
                       usage_shape shape)
{
  json_object *cached = shape == usage_shape::anthropic
                            ? anthropic_cached(answer)
                            : openai_cached(answer);
  if (cached != nullptr)
    static_cast<void>(add_member(usage, "token_cached", cached));
}

json_object *usage_from_answer(json_object *answer, const provider_entry *row)
{
  const usage_shape shape = row != nullptr ? row->usage : usage_shape::openai;
  json_object *usage = nullptr;
  if (shape == usage_shape::anthropic) {
    usage = usage_in_shape(answer, ANTHROPIC_USAGE);
  } else if (shape == usage_shape::openai) {
    usage = usage_in_shape(answer, OPENAI_USAGE);
  } else {
    // Ollama's native answers carry the counts at the top level; its
    // OpenAI-compatible endpoint, which is the one called, puts them in
    // "usage" like the other rows.
    usage = usage_in_shape(answer, OLLAMA_NATIVE_USAGE);
    if (usage == nullptr) usage = usage_in_shape(answer, OPENAI_USAGE);
  }
  if (usage != nullptr) add_cached(usage, answer, shape);
  return usage;
}

bool append_reply_usage(byte_buffer *out, json_object *usage,
                        const usage_texts *texts)
{
  static constexpr const char *NAMES[][2] = {
      {"token_in", "\"input_tokens\":"},
      {"token_out", "\"output_tokens\":"},
      {"token_cached", "\"cached_tokens\":"},
  };
  if (!append_json_raw(out, ",\"usage\":{")) return false;
  const char *separator = "";
  for (size_t i = 0; i < std::size(NAMES); i++) {
    json_object *count = member(usage, NAMES[i][0]);
    if (count == nullptr) continue;
    if (!append_json_raw(out, separator) || !append_json_raw(out, NAMES[i][1]))
      return false;
    const bool written = texts != nullptr && texts->text[i] != nullptr
                             ? out->append(texts->text[i], texts->len[i])
                             : append_json_value(out, count);
    if (!written) return false;
    separator = ",";
  }
  return append_json_raw(out, "}");
}

json_object *usage_from_body(const char *body, const provider_entry *row)
{
  // No body at all reads as the empty text, which is not JSON.
  const json_ptr answer =
      read_json_value(body, body != nullptr ? strlen(body) : 0);
  if (answer == nullptr) return nullptr;
  return usage_from_answer(answer.get(), row);
}

bool format_audit_timestamp(const struct timeval &now, char *out)
{
  const time_t seconds = now.tv_sec;
  struct tm utc;
  if (gmtime_r(&seconds, &utc) == nullptr) return false;
  const size_t len = strftime(out, 24, "%Y-%m-%dT%H:%M:%S", &utc);
  if (len == 0) return false;
  snprintf(out + len, 32 - len, ".%03dZ", static_cast<int>(now.tv_usec / 1000));
  return true;
}

sized_text build_audit_line(const audit_fields &fields)
{
  json_ptr record(json_object_new_object());
  if (record == nullptr) return {};
  add_text(record.get(), "timestamp", fields.timestamp);
  add_text(record.get(), "request_id", fields.request_id);
  add_text(record.get(), "user", fields.user);
  if (fields.pid > 0)
    add_value(record.get(), "pid", json_object_new_int64(fields.pid));
  add_text(record.get(), "exe", fields.exe);
  add_text(record.get(), "provider", fields.provider);
  add_text(record.get(), "model", fields.model);
  const bool prompt_cut =
      add_cut_text(record.get(), "prompt", fields.prompt, fields.max_text);
  const bool response_cut =
      add_cut_text(record.get(), "response", fields.response, fields.max_text);
  add_value(record.get(), "status_code",
            json_object_new_int(fields.status_code));
  add_value(record.get(), "latency_ms",
            json_object_new_int64(fields.latency_ms));
  if (fields.queue_ms >= 0)
    add_value(record.get(), "queue_ms", json_object_new_int64(fields.queue_ms));
  if (fields.usage != nullptr)
    add_value(record.get(), "usage", json_object_get(fields.usage));
  add_text(record.get(), "outcome", fields.outcome);
  if (fields.attempt > 0)
    add_value(record.get(), "attempt", json_object_new_int(fields.attempt));
  if (prompt_cut || response_cut)
    add_value(record.get(), "truncated", json_object_new_boolean(1));

  size_t len = 0;
  const char *line = json_object_to_json_string_length(
      record.get(), JSON_C_TO_STRING_SPACED, &len);
  if (line == nullptr) return {};
  sized_text text;
  text.text.reset(static_cast<char *>(malloc(len + 2)));
  if (!text) return {};
  memcpy(text.text.get(), line, len);
  text.text.get()[len] = '\n';
  text.text.get()[len + 1] = '\0';
  text.len = len + 1;
  return text;
}
