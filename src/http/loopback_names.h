// Names of this machine's loopback, as a request on the door's TCP port
// writes them in its Host and Origin fields. A browser on the same machine
// runs as the same user, so the kernel's check of the peer cannot tell its
// requests apart: a page elsewhere that has a name resolve to 127.0.0.1
// (DNS rebinding) sends its own name as the Host, and a page that posts
// across origins names itself as the Origin. Pure.
#pragma once

#include <string_view>

// "localhost", an address in 127.0.0.0/8 or "[::1]", each with or without
// ":port".
bool is_loopback_host(std::string_view host);

// "http://" or "https://" and a loopback host (is_loopback_host).
bool is_loopback_origin(std::string_view origin);
