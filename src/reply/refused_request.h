// The reply to a chat the daemon refused to send: the same members as a
// provider's error, so a client reads both alike. Pure.
#pragma once

#include "common/outcome.h"
#include "reply/client_reply.h"

// The status a refused request carries: the provider would have answered
// the request as written with "bad request".
inline constexpr int REFUSED_REQUEST_STATUS = 400;

// Fills *reply: {"content": text, "status": 400} in the plain form, and text
// as the record's "response". ok or out_of_memory; text is borrowed.
[[nodiscard]] outcome refused_request_reply(const char *text,
                                            client_reply *reply);

// The status a request over a limit carries: too many requests.
inline constexpr int LIMITED_REQUEST_STATUS = 429;

// Fills *reply for a request a limit refused: {"content": text, "status":
// 429, "retry_after": retry_after_s}, and text as the record's "response".
[[nodiscard]] outcome limited_request_reply(const char *text,
                                            long retry_after_s,
                                            client_reply *reply);
