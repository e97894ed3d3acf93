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
#include "dialects/dialect.h"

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
  return dialect_of(row).read_usage(answer.get());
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
  add_text(record.get(), "door", fields.door);
  add_text(record.get(), "method", fields.method);
  add_text(record.get(), "path", fields.path);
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
  add_text(record.get(), "limit", fields.limit);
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
