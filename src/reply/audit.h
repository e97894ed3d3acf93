// Token usage and the one-line audit records written with -g. Pure: values
// in, texts out; writing the line is the lifecycle's business.
#pragma once

#include <json-c/json.h>
#include <sys/time.h>

#include <cstdint>
#include <ctime>

#include "common/byte_buffer.h"
#include "common/owned.h"
#include "dialects/chat_answer.h"
#include "providers/provider_entry.h"

// The counts of an answer (the answer form's usage, borrowed) as a chat
// reply shows them, written into the text of the reply's object:
// ,"usage":{"input_tokens":…, "output_tokens":…[, "cached_tokens":…]}, each
// count in the provider's own text (from texts when given). False when
// memory runs out.
[[nodiscard]] bool append_reply_usage(byte_buffer *out, json_object *usage,
                                      const usage_texts *texts = nullptr);

// The counts of an answer body in row's dialect (dialects/dialect.h), read
// here by the strict reader; a new reference, or null.
json_object *usage_from_body(const char *body, const provider_entry *row);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC into out (at least 32 bytes); false when
// the time cannot be converted.
bool format_audit_timestamp(const struct timeval &now, char *out);

// One record's values, all borrowed; a null text leaves its member out.
struct audit_fields {
  const char *timestamp;
  const char *request_id;
  const char *user;
  const char *provider;
  const char *model;
  const char *prompt;
  const char *response;
  int status_code;
  int64_t latency_ms;
  json_object *usage;
  // Bytes of prompt and of response kept, each cut at a character boundary
  // ("truncated": true then marks the record); 0 keeps them whole.
  size_t max_text = 0;
  // "abandoned" when the client left before its reply; null: the member is
  // left out (the reply went out).
  const char *outcome = nullptr;
  // With "outcome": "limited", the limit that refused the request ("limit").
  const char *limit = nullptr;
  // Milliseconds the request waited for a provider connection before its
  // transfer began; negative (no transfer ran) leaves the member out.
  int64_t queue_ms = -1;
  // The client's process id (0 leaves the member out) and the path of its
  // executable (null leaves it out).
  int64_t pid = 0;
  const char *exe = nullptr;
  // Which attempt of the request this record is (the one that answered,
  // for the request's own record); 0 leaves the member out.
  int attempt = 0;
  // A request that came through the HTTP door: "http", its method and its
  // path (without the query); null leaves each out.
  const char *door = nullptr;
  const char *method = nullptr;
  const char *path = nullptr;
};

// The record as one spaced JSON line ending in "\n"; none when memory runs
// out. Members: timestamp, request_id, user, pid and exe when known, door,
// method and path for an HTTP request, provider, model, prompt, response,
// status_code, latency_ms, queue_ms when a transfer ran, usage, then
// outcome, limit, attempt and truncated when they apply.
sized_text build_audit_line(const audit_fields &fields);
