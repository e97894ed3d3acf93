// Reply frames as the integration tests expect them from the daemon.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/frames.h"

// The reply to a model list without a provider: the built-in list, made
// without going upstream.
inline constexpr const char *BUILTIN_LIST = R"({"models":["zai-glm-4.6"]})";

// {"content": text} in json-c's plain form, for texts too long to write out;
// with "status" after it when status is not 0 (an error answer's reply).
std::string content_reply(const std::string &text, long status = 0);

// The spaced error object of a transport failure: exactly
// { "error": "Provider error: <libcurl's message>" }, valid JSON, with a
// message that is not empty.
::testing::AssertionResult is_transport_error(const std::string &reply);

// The audit records among the lines of a daemon's standard error, in order.
std::vector<std::string> audit_record_lines(const std::string &stderr_text);

// Every frame of one connection, until the daemon hangs up.
struct frames {
  std::vector<std::string> payloads;
  read_result end = read_result::error;
};
frames read_frames(int fd);

// A delta frame's payload, {"delta": text} in json-c's plain form.
std::string delta_of(const std::string &text);

// One event of an event stream as a provider sends it: "data: …", and
// Anthropic's named form "event: NAME" + "data: …".
inline std::string event(const std::string &data)
{
  return "data: " + data + "\n\n";
}
inline std::string anthropic_event(const std::string &name,
                                   const std::string &data)
{
  return "event: " + name + "\ndata: " + data + "\n\n";
}
