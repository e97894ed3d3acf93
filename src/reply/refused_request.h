// The reply to a chat the daemon refused to send: the same members as a
// provider's error, so a client reads both alike. Pure.
#pragma once

#include "common/owned.h"

// The status a refused request carries: the provider would have answered
// the request as written with "bad request".
inline constexpr int REFUSED_REQUEST_STATUS = 400;

// {"content": text, "status": 400} in the plain form, or none when memory
// runs out. text is borrowed.
sized_text refused_request_reply(const char *text);
