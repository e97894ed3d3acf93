// The trust store of provider connections: found once at start-up (a bundle
// named by SSL_CERT_FILE, CURL_CA_BUNDLE or REQUESTS_CA_BUNDLE, a bundle in a
// known place, or a certificate directory), read once into one certificate
// store that every TLS handshake shares, and read again on SIGHUP.
#pragma once

#include <curl/curl.h>

// Finds the trust store and reads it, before the first transfer; adds its
// reload to the daemon's reload list when it holds a store of its own.
void load_trust_store();

// Frees the store (at shutdown; connections still open keep their hold).
void release_trust_store();

// The trust options of a new handle: peer and host name verified against the
// shared store, or, when none could be read, against the file or directory
// found, which libcurl then reads at each handshake (libcurl's built-in
// default when nothing was found).
void set_trust_options(CURL *easy);

// A regular, non-empty file the process may read.
bool is_usable_ca_file(const char *path);
