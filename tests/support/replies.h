// Reply frames as the integration tests expect them from the daemon.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
