// The trust store of provider connections. libcurl given a bundle file reads
// and parses it again for every TLS handshake (and its built-in certificate
// directory as well, which keeps it from holding on to what it read): with a
// system bundle of some 150 certificates, milliseconds of the loop's time for
// each new connection. Here the bundle is read once into an OpenSSL store,
// which each handshake's context takes a reference to; libcurl itself is
// given no file and no directory to read.
#include "lifecycle/trust_store.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/report.h"
#include "loop/reload_actions.h"

// Bundle files tried, in order, when no environment variable names one.
static constexpr const char *CA_BUNDLE_CANDIDATES[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/usr/lib/ssl/cert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/cert.pem",
    "/etc/ssl1.1/cert.pem",
    "/etc/ssl/ca-bundle.pem",
    "/usr/local/share/certs/ca-root-nss.crt",
};

// Directories tried, in order, when no bundle file qualifies.
static constexpr const char *CA_DIRECTORIES[] = {
    "/etc/ssl/certs",
    "/etc/pki/tls/certs",
};

// Environment variables naming a bundle file, in order of precedence.
static constexpr const char *CA_BUNDLE_VARIABLES[] = {
    "SSL_CERT_FILE",
    "CURL_CA_BUNDLE",
    "REQUESTS_CA_BUNDLE",
};

// The trust store's whole state, in one place.
static struct {
  // What was found at start-up: a bundle file, a directory, or neither
  // (libcurl's built-in default).
  const char *ca_file = nullptr;
  const char *ca_directory = nullptr;
  // The store every handshake shares; null when none could be read
  // (libcurl then reads ca_file or ca_directory itself).
  X509_STORE *shared_store = nullptr;
} trust;

bool is_usable_ca_file(const char *path)
{
  struct stat info {};
  // stat follows symbolic links: a link to a good bundle is a good bundle.
  if (path == nullptr || stat(path, &info) != 0) return false;
  return S_ISREG(info.st_mode) && info.st_size > 0 && access(path, R_OK) == 0;
}

static void find_trust_source()
{
  trust.ca_file = nullptr;
  trust.ca_directory = nullptr;
  for (const char *variable : CA_BUNDLE_VARIABLES) {
    const char *path = getenv(variable);
    if (path == nullptr || !is_usable_ca_file(path)) continue;
    debug_log("[DEBUG] Using CA bundle from %s: %s\n", variable, path);
    trust.ca_file = path;
    return;
  }
  for (const char *path : CA_BUNDLE_CANDIDATES) {
    if (!is_usable_ca_file(path)) continue;
    debug_log("[DEBUG] Using CA bundle: %s\n", path);
    trust.ca_file = path;
    return;
  }
  debug_log("[DEBUG] No CA bundle file found, will use directory fallback\n");
  for (const char *directory : CA_DIRECTORIES) {
    if (access(directory, R_OK | X_OK) != 0) continue;
    debug_log("[DEBUG] Using CA directory: %s\n", directory);
    trust.ca_directory = directory;
    return;
  }
  // Neither: libcurl's built-in default store applies.
}

// OpenSSL's first queued error as text (the queue is emptied, so that no
// later call of libcurl's mistakes it for its own).
static void take_openssl_error(char *text, size_t size)
{
  const unsigned long code = ERR_get_error();
  if (code == 0)
    snprintf(text, size, "no certificate found");
  else
    ERR_error_string_n(code, text, size);
  ERR_clear_error();
}

// A new store holding what ca_file or ca_directory give, verified the way
// libcurl sets up its own: the store's certificates are tried before those a
// server sends, and a chain may end at any certificate the store holds.
// Null, with the reason in reason, when the source cannot be read.
static X509_STORE *read_store(char *reason, size_t reason_size)
{
  X509_STORE *store = X509_STORE_new();
  if (store == nullptr) {
    take_openssl_error(reason, reason_size);
    return nullptr;
  }
  // A directory is looked up by subject hash when a chain needs it, and
  // what is found stays in the store.
  const int read = trust.ca_file != nullptr
                       ? X509_STORE_load_file(store, trust.ca_file)
                       : X509_STORE_load_path(store, trust.ca_directory);
  if (read != 1 ||
      X509_STORE_set_flags(
          store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) != 1) {
    take_openssl_error(reason, reason_size);
    X509_STORE_free(store);
    return nullptr;
  }
  return store;
}

// SIGHUP: the same bundle or directory read again; the store in force stays
// when it cannot be.
static bool reload_trust_store()
{
  char reason[256];
  X509_STORE *store = read_store(reason, sizeof reason);
  if (store == nullptr) {
    debug_log("[WARN] Cannot read the trust store again: %s\n", reason);
    return false;
  }
  // Connections set up before keep the store they verified with.
  X509_STORE_free(trust.shared_store);
  trust.shared_store = store;
  return true;
}

// Only OpenSSL contexts can be handed a store; with another TLS library
// libcurl reads the trust source itself.
static bool engine_speaks_openssl()
{
  const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
  return info != nullptr && info->ssl_version != nullptr &&
         strncmp(info->ssl_version, "OpenSSL/", 8) == 0;
}

void load_trust_store()
{
  release_trust_store();
  find_trust_source();
  if ((trust.ca_file == nullptr && trust.ca_directory == nullptr) ||
      !engine_speaks_openssl())
    return;
  char reason[256];
  trust.shared_store = read_store(reason, sizeof reason);
  if (trust.shared_store == nullptr) {
    // libcurl reads it at each handshake, and says what is wrong with it.
    debug_log("[WARN] Cannot read the trust store once: %s\n", reason);
    return;
  }
  if (!add_reload_action("trust store", reload_trust_store))
    debug_log("[WARN] SIGHUP cannot read the trust store again\n");
}

void release_trust_store()
{
  X509_STORE_free(trust.shared_store);
  trust.shared_store = nullptr;
}

// CURLOPT_SSL_CTX_FUNCTION: the handshake's context takes the shared store
// (a reference, not a copy), in place of the empty one libcurl gave it.
static CURLcode on_tls_context(CURL *, void *context, void *) noexcept
{
  if (trust.shared_store == nullptr) return CURLE_OK;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX *>(context), trust.shared_store);
  return CURLE_OK;
}

void set_trust_options(CURL *easy)
{
  if (trust.shared_store != nullptr) {
    // Nothing for libcurl to read or to keep: no file, not even its
    // built-in directory, and no store cached by libcurl across handshakes.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, on_tls_context);
  } else {
    if (trust.ca_file != nullptr)
      curl_easy_setopt(easy, CURLOPT_CAINFO, trust.ca_file);
    if (trust.ca_directory != nullptr)
      curl_easy_setopt(easy, CURLOPT_CAPATH, trust.ca_directory);
  }
  // Verification stays on whichever store was chosen, or none.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
}
