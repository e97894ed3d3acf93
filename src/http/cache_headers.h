// What an HTTP request's headers ask of the answer cache. Pure.
//
//   x-velto-cache: on | off        the cache is used, or not
//   Cache-Control: max-age=N       used, with answers at most N s old
//                                  (0: a fresh answer, kept for later)
//   Cache-Control: no-cache        a fresh answer, kept if the chat uses
//                                  the cache at all
//   Cache-Control: no-store        not used, whatever else is said
//
// Anything else (other directives, no such field) leaves it to the daemon's
// setting.
#pragma once

#include <cstdint>

#include "cache/cache_choice.h"
#include "http/request_reader.h"

// *asked and *max_age_ms (milliseconds; -1: any age) from request's fields.
void read_cache_headers(const http_request &request, cache_ask *asked,
                        int64_t *max_age_ms);
