// The pool of easy handles. Owns the handles between transfers; a transfer
// owns its handle from take_easy_handle until it hands it back.
#include "lifecycle/easy_pool.h"

#include "common/settings.h"
#include "common/state.h"
#include "lifecycle/answer_sink.h"
#include "lifecycle/proxy_options.h"
#include "lifecycle/trust_store.h"
#include "loop/transfer_bridge.h"

// libcurl's smallest upload buffer.
static constexpr long UPLOAD_BUFFER_BYTES = 16384;

// Handles kept between transfers: enough for a burst, bounded at idle.
static constexpr size_t EASY_POOL_CAPACITY = 32;

// The pool's whole state, in one place.
static struct {
  CURL *handles[EASY_POOL_CAPACITY] = {};
  transfer_state states[EASY_POOL_CAPACITY];
  size_t count = 0;
} pool;

// What every transfer has alike, set once on a new handle: the pool keeps
// its handles with these, so that a transfer sets only what is its own
// (setting them again, strings parsed and copied, cost more than a tenth of
// the engine's work for a small chat).
static void set_kept_options(CURL *easy)
{
  curl_easy_setopt(easy, CURLOPT_SHARE, share_handle);
  // Only these, also after a redirect: no file://, no other scheme.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // SIGPIPE is ignored for the whole process: libcurl need not guard each
  // call with signal handlers of its own.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
  // HTTP/2 over TLS where the server agrees; plain-http rows get HTTP/1.1
  // without an upgrade offer, which some local servers mishandle.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Over HTTP/2 libcurl copies a body through an upload buffer of its own,
  // one per transfer; its default of 64 KiB is most of what a waiting
  // request costs, for bodies that are nearly always far smaller.
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, UPLOAD_BUFFER_BYTES);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT,
                   static_cast<long>(settings.connect_timeout_s));
  // The transfer's whole limit is the bridge's (libcurl's would count the
  // wait for a connection too): it learns when the transfer leaves that
  // wait. The bridge also opens and closes the connections' sockets, so that
  // it may keep one watched while its connection idles.
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, on_transfer_open_socket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, on_transfer_close_socket);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_transfer_prereq);
  set_trust_options(easy);
  set_proxy_exceptions(easy);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_answer_data);
  // Every encoding libcurl supports, decoded before on_answer_data, so the
  // cap counts decoded bytes.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
}

void pooled_easy_deleter::operator()(CURL *easy) const
{
  if (pool.count < EASY_POOL_CAPACITY) {
    // Keeps the options every transfer shares, and the handle's caches.
    pool.states[pool.count] = state;
    pool.handles[pool.count++] = easy;
    return;
  }
  curl_easy_cleanup(easy);
}

pooled_easy take_easy_handle()
{
  if (pool.count > 0) {
    pool.count--;
    return pooled_easy(pool.handles[pool.count], {pool.states[pool.count]});
  }
  pooled_easy easy(curl_easy_init());
  if (easy != nullptr) set_kept_options(easy.get());
  return easy;
}

void drain_easy_pool()
{
  while (pool.count > 0) curl_easy_cleanup(pool.handles[--pool.count]);
}
