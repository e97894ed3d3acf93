// A client's bytes up to the upstream body: the frame header is decoded, the
// payload read as the daemon reads it, and the request planned; each chat
// dialect's translation is checked as well. Properties: a body is JSON text
// (strict JSON when the request was); no body ever carries the daemon's own
// keys where they do not belong ("token", "provider", "list_models" and
// "command" stay out of a translated body, "token" out of a backend body);
// an Anthropic body holds max_tokens and no system message.
#include <json-c/json.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/json_helpers.h"
#include "dialects/dialect.h"
#include "fuzz/fuzz_check.h"
#include "protocol/frame.h"
#include "providers/providers.h"
#include "request/request_plan.h"
#include "support/strict_json.h"

namespace {

bool has_member(json_object *object, const char *key)
{
  return json_object_object_get_ex(object, key, nullptr);
}

// Checks one body; input_strict: the request was a JSON text by the letter.
json_ptr check_body(const char *body, size_t len, bool input_strict)
{
  FUZZ_CHECK(body != nullptr);
  if (input_strict) FUZZ_CHECK(is_strict_json(body, len));
  json_ptr parsed(json_tokener_parse(body));
  FUZZ_CHECK(json_object_is_type(parsed.get(), json_type_object));
  return parsed;
}

void check_no_own_keys(json_object *body)
{
  for (const char *key : {"token", "provider", "list_models", "command"})
    FUZZ_CHECK(!has_member(body, key));
}

void check_translated(json_object *request, const provider_entry *row,
                      bool input_strict)
{
  sized_text body;
  request_error refused;
  if (translate_chat(request, row, &body, &refused) == outcome::declined) {
    FUZZ_CHECK(strncmp(refused.text, "Request Error: ", 15) == 0);
    return;
  }
  json_ptr parsed = check_body(body.data(), body.len, input_strict);
  check_no_own_keys(parsed.get());
  json_object *model = string_member(parsed.get(), "model");
  FUZZ_CHECK(model != nullptr && json_object_get_string_len(model) > 0);
  if (row->dialect != chat_dialect::anthropic_messages) return;
  FUZZ_CHECK(has_member(parsed.get(), "max_tokens"));
  json_object *messages = nullptr;
  json_object_object_get_ex(parsed.get(), "messages", &messages);
  FUZZ_CHECK(json_object_is_type(messages, json_type_array));
  for (size_t i = 0; i < json_object_array_length(messages); i++) {
    json_object *role =
        string_member(json_object_array_get_idx(messages, i), "role");
    FUZZ_CHECK(role == nullptr ||
               strcmp(json_object_get_string(role), "system") != 0 ||
               json_object_get_string_len(role) != 6);
  }
}

void check_plan(const request_plan &plan, bool input_strict)
{
  FUZZ_CHECK(plan.row != nullptr);
  if (plan.token)
    FUZZ_CHECK(is_header_safe_token(plan.token.data(), plan.token.len));
  switch (plan.kind) {
    case request_class::model_list:
      if (plan.body) check_body(plan.body.data(), plan.body.len, input_strict);
      return;
    case request_class::relay_command:
      check_body(plan.body.data(), plan.body.len, input_strict);
      return;
    case request_class::backend_chat:
      FUZZ_CHECK(!has_member(
          check_body(plan.body.data(), plan.body.len, input_strict).get(),
          "token"));
      return;
    case request_class::translated_chat:
      if (plan.is_refused_translation()) {
        FUZZ_CHECK(!plan.body);
        return;
      }
      check_no_own_keys(
          check_body(plan.body.data(), plan.body.len, input_strict).get());
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < FRAME_HEADER_SIZE) return 0;
  const uint32_t announced = decode_frame_length(data);
  FUZZ_CHECK(announced == (uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 |
                           uint32_t{data[2]} << 8 | data[3]));
  if (announced > MAX_REQUEST_BYTES) return 0;

  // The payload the daemon would hold: what arrived of the announced length,
  // followed by the NUL that ends the parse.
  const size_t len = std::min<size_t>(announced, size - FRAME_HEADER_SIZE);
  const std::string payload(
      reinterpret_cast<const char *>(data) + FRAME_HEADER_SIZE, len);
  const char *why = nullptr;
  json_ptr request = parse_request_payload(payload.c_str(), len, &why);
  if (request == nullptr) {
    FUZZ_CHECK(why != nullptr);
    return 0;
  }
  const bool input_strict = is_strict_json(payload.data(), payload.size());
  if (!json_object_is_type(request.get(), json_type_object)) return 0;

  // Each chat dialect, whatever the request names; the request is unchanged.
  check_translated(request.get(), find_provider("openai"), input_strict);
  check_translated(request.get(), find_provider("anthropic"), input_strict);

  request_plan plan;
  const bool with_audit = (data[3] & 1) != 0;
  if (plan_request(request.get(), with_audit, &plan) == refusal::none)
    check_plan(plan, input_strict);
  return 0;
}
