// The door's pass-through: a request on /<row>/... relayed to that row's
// host as it came, and the answer relayed back as it comes. What goes on
// and what comes back of the header fields, and where the request goes.
// Pure.
#pragma once

#include <string_view>

#include "common/outcome.h"
#include "common/owned.h"
#include "providers/provider_entry.h"

// Whether a client's header field goes on to the provider: not the ones of
// this hop (Connection and what it governs, Host, the body's framing,
// Expect, Accept-Encoding, which the daemon negotiates and decodes itself),
// nor a credential unless keeps_credentials (the daemon holds no key for
// the row, so the client's own is the one to send).
bool forwards_request_field(std::string_view name, bool keeps_credentials);

// Whether a provider's answer field comes back to the client: not the ones
// of its hop nor the body's length and coding (the body comes back decoded,
// in chunks).
bool relays_answer_field(std::string_view name);

// The URL a pass-through goes to: the scheme and authority of row's chat
// endpoint, then rest (the path and query after the row's name; "" is "/").
// declined: rest is no path; out_of_memory.
[[nodiscard]] outcome pass_through_url(const provider_entry *row,
                                       std::string_view rest, owned_text *url);

// GET, HEAD, PUT, DELETE, OPTIONS and TRACE: a request that may be sent
// again after a failure (an enum http_method value).
bool is_idempotent_method(unsigned method);
