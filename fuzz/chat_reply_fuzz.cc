// An upstream chat answer to the client's reply, for the row the first byte
// selects and the status the second byte picks. Properties: a reply always
// comes out; it is a JSON object whose "content" is a string, and the audit
// text is that same string; an answer that is valid UTF-8 gives a reply that
// is strict JSON. The reply, its audit text and its usage are the same
// whether the answer was scanned for its members or parsed whole, and the
// scan never takes a text the strict reader refuses.
#include <json-c/json.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "common/json_reader.h"
#include "dialects/anthropic_messages/answer_scan.h"
#include "dialects/openai_chat/answer_scan.h"
#include "fuzz/fuzz_check.h"
#include "reply/chat_reply.h"
#include "support/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 2) return 0;
  const provider_entry *row = row_from_byte(data[0]);
  static constexpr long STATUSES[] = {200, 201, 0,   400, 401, 404,
                                      429, 500, 502, 503, 529, 299};
  const long status = STATUSES[data[1] % (sizeof STATUSES / sizeof *STATUSES)];
  const std::string body(reinterpret_cast<const char *>(data) + 2, size - 2);

  client_reply reply;
  FUZZ_CHECK(build_chat_reply(row, status, body.c_str(), body.size(), &reply) ==
             outcome::ok);
  FUZZ_CHECK(reply.payload && reply.audit_response);
  FUZZ_CHECK(reply.payload.data()[reply.payload.len] == '\0');

  json_ptr parsed(json_tokener_parse(reply.payload.data()));
  FUZZ_CHECK(json_object_is_type(parsed.get(), json_type_object));
  json_object *content = nullptr;
  FUZZ_CHECK(json_object_object_get_ex(parsed.get(), "content", &content));
  FUZZ_CHECK(json_object_is_type(content, json_type_string));
  FUZZ_CHECK(static_cast<size_t>(json_object_get_string_len(content)) ==
             reply.audit_response.len);
  FUZZ_CHECK(memcmp(json_object_get_string(content),
                    reply.audit_response.data(),
                    reply.audit_response.len) == 0);
  if (is_valid_utf8(body.data(), body.size()))
    FUZZ_CHECK(is_strict_json(reply.payload.data(), reply.payload.len));

  chat_answer_spans spans;
  messages_answer_spans messages_spans;
  json_ptr parsed_whole;
  const outcome read = read_json(body.data(), body.size(), &parsed_whole);
  if (scan_chat_answer(body.data(), body.size(), &spans) ||
      scan_messages_answer(body.data(), body.size(), &messages_spans))
    FUZZ_CHECK(read == outcome::ok);
  client_reply whole;
  FUZZ_CHECK(build_chat_reply_from(row, status, parsed_whole.get(),
                                   body.c_str(), body.size(),
                                   &whole) == outcome::ok);
  FUZZ_CHECK(whole.payload.len == reply.payload.len &&
             memcmp(whole.payload.data(), reply.payload.data(),
                    reply.payload.len) == 0);
  FUZZ_CHECK(whole.audit_response.len == reply.audit_response.len &&
             memcmp(whole.audit_response.data(), reply.audit_response.data(),
                    reply.audit_response.len) == 0);
  FUZZ_CHECK((whole.usage == nullptr) == (reply.usage == nullptr));
  if (reply.usage != nullptr)
    FUZZ_CHECK(strcmp(json_object_to_json_string_ext(whole.usage.get(),
                                                     JSON_C_TO_STRING_PLAIN),
                      json_object_to_json_string_ext(
                          reply.usage.get(), JSON_C_TO_STRING_PLAIN)) == 0);
  return 0;
}
