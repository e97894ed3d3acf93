// The proxies provider connections go through, found in the environment as
// libcurl itself would find them, once at start-up: left to itself, libcurl
// looks up six variables for every transfer.
#pragma once

#include <curl/curl.h>

// Reads no_proxy (or NO_PROXY) and, for each scheme, the proxy libcurl would
// take: http_proxy for http, https_proxy or HTTPS_PROXY for https, else
// all_proxy or ALL_PROXY. An empty variable counts as unset. Before the
// first transfer.
void read_proxy_environment();

// The kept option of a new handle: the hosts that go direct
// (CURLOPT_NOPROXY, empty when none), so libcurl reads no variable for them.
void set_proxy_exceptions(CURL *easy);

// The proxy for a transfer to url (CURLOPT_PROXY): "" for none. The same
// text for every url of one scheme, so a caller may compare pointers.
const char *proxy_for(const char *url);
