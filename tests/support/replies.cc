#include "support/replies.h"

#include <json-c/json.h>

#include "support/daemon_process.h"

std::string content_reply(const std::string &text, long status)
{
  json_object *reply = json_object_new_object();
  json_object_object_add(
      reply, "content",
      json_object_new_string_len(text.data(), static_cast<int>(text.size())));
  if (status != 0)
    json_object_object_add(reply, "status", json_object_new_int64(status));
  std::string out =
      json_object_to_json_string_ext(reply, JSON_C_TO_STRING_PLAIN);
  json_object_put(reply);
  return out;
}

// The "error" member of the JSON object text, or "" when there is none.
static std::string error_member(const std::string &text)
{
  json_object *parsed = json_tokener_parse(text.c_str());
  json_object *error = nullptr;
  std::string value;
  if (parsed != nullptr && json_object_object_get_ex(parsed, "error", &error) &&
      json_object_is_type(error, json_type_string))
    value = json_object_get_string(error);
  json_object_put(parsed);
  return value;
}

::testing::AssertionResult is_transport_error(const std::string &reply)
{
  static const std::string PREFIX = "{ \"error\": \"Provider error: ";
  static const std::string SUFFIX = "\" }";
  if (reply.starts_with(PREFIX) && reply.ends_with(SUFFIX) &&
      reply.size() > PREFIX.size() + SUFFIX.size() &&
      error_member(reply).starts_with("Provider error: "))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "not a transport error reply: " << reply;
}

std::vector<std::string> audit_record_lines(const std::string &stderr_text)
{
  std::vector<std::string> records;
  size_t start = 0;
  while (start < stderr_text.size()) {
    size_t end = stderr_text.find('\n', start);
    if (end == std::string::npos) end = stderr_text.size();
    std::string line = stderr_text.substr(start, end - start);
    start = end + 1;
    if (line.rfind("{ \"timestamp\": ", 0) == 0)
      records.push_back(std::move(line));
  }
  return records;
}

frames read_frames(int fd)
{
  frames got;
  for (;;) {
    std::string payload;
    got.end = read_reply_frame(fd, &payload, TEST_TIMEOUT_MS);
    if (got.end != read_result::ok) return got;
    got.payloads.push_back(payload);
  }
}

std::string delta_of(const std::string &text)
{
  json_object *frame = json_object_new_object();
  json_object_object_add(frame, "delta", json_object_new_string(text.c_str()));
  std::string payload =
      json_object_to_json_string_ext(frame, JSON_C_TO_STRING_PLAIN);
  json_object_put(frame);
  return payload;
}
