// A provider transfer's own options, set for every transfer on a handle
// from the pool. Owns the built-in rows' parsed chat URLs; each transfer
// borrows its plan, header list and answer sink from the client that
// started it.
#include "lifecycle/transfer_setup.h"

#include <cstring>

#include "lifecycle/easy_pool.h"
#include "lifecycle/header_lists.h"
#include "lifecycle/proxy_options.h"
#include "providers/providers.h"

// Each built-in row's chat endpoint parsed once. libcurl parses a URL given
// as text anew for every transfer (and builds it again from its parts); a
// handle it is given instead is only copied. Made at a row's first chat,
// kept for the life of the process (a transfer holds on to its handle while
// it runs), so only the built-in rows, which live as long, have one.
static CURLU *parsed_chat_urls[PROVIDER_COUNT];

// The parsed form of url when it is a built-in row's chat endpoint; null
// otherwise, or when it cannot be parsed here (libcurl then parses the text
// and says what is wrong with it).
static CURLU *parsed_chat_url(const provider_entry *row, const char *url)
{
  if (row < provider_table || row >= provider_table + PROVIDER_COUNT ||
      strcmp(url, row->chat_url) != 0)
    return nullptr;
  CURLU *&parsed = parsed_chat_urls[row - provider_table];
  if (parsed != nullptr) return parsed;
  CURLU *made = curl_url();
  // The flags libcurl itself parses a URL text with.
  if (made == nullptr ||
      curl_url_set(made, CURLUPART_URL, url,
                   CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK) {
    curl_url_cleanup(made);
    return nullptr;
  }
  parsed = made;
  return parsed;
}

static void set_body(CURL *easy, const request_plan &plan,
                     transfer_state *state)
{
  if (plan.kind == request_class::model_list) {
    // A GET even when the request carried a body; no body of an earlier
    // transfer on the handle stays named, nor its size (setting none would
    // make a POST).
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{-1});
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    state->is_post = false;
    return;
  }
  // Without post fields libcurl would read the body from standard input.
  const char *body = plan.body ? plan.body.data() : "";
  const curl_off_t len = plan.body ? static_cast<curl_off_t>(plan.body.len) : 0;
  if (!state->is_post) curl_easy_setopt(easy, CURLOPT_POST, 1L);
  state->is_post = true;
  // Used in place: the plan keeps the body until the handle is released.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, len);
}

// Sets option to value on easy unless the handle already has it (a long or
// a pointer), and notes it.
template <typename T>
static void set_changed(CURL *easy, CURLoption option, T value, T *had,
                        bool is_known)
{
  if (is_known && *had == value) return;
  curl_easy_setopt(easy, option, value);
  *had = value;
}

// A relayed request's own method, or a HEAD's lack of a body, goes with the
// next transfer on the handle.
static void clear_relay_options(CURL *easy, transfer_state *had)
{
  if (!had->is_relayed) return;
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
  had->is_relayed = false;
}

void configure_transfer(pooled_easy &handle, const request_plan &plan,
                        const transfer_options &options)
{
  CURL *const easy = handle.get();
  transfer_state &had = handle.get_deleter().state;
  clear_relay_options(easy, &had);
  const bool known = had.is_known;
  // First: libcurl writes into the error buffer of the handle it is given.
  set_changed(easy, CURLOPT_ERRORBUFFER, options.errbuf, &had.errbuf, known);
  // The text is what the transfer reports as its URL; a parsed handle, when
  // there is one, is what libcurl connects and asks by instead of parsing
  // the text (a handle from the pool may still have one: null clears it).
  // The same parsed handle is the same row's URL.
  CURLU *const parsed = parsed_chat_url(plan.row, options.url);
  if (!known || parsed == nullptr || parsed != had.parsed_url) {
    curl_easy_setopt(easy, CURLOPT_URL, options.url);
    curl_easy_setopt(easy, CURLOPT_CURLU, parsed);
    had.parsed_url = parsed;
  }
  set_changed(easy, CURLOPT_PROXY, proxy_for(options.url), &had.proxy, known);
  set_body(easy, plan, &had);
  set_changed(easy, CURLOPT_HTTPHEADER, options.headers, &had.headers, known);
  // A burst of requests to one host waits for the connection being set up
  // and shares it, instead of opening one each; where it could never be
  // shared, waiting would only hold each request until the previous answer.
  set_changed(easy, CURLOPT_PIPEWAIT, plan.row->multiplexes ? 1L : 0L,
              &had.pipe_wait, known);
  // 0 as well: a pooled handle may keep the limit of a retry it ran.
  set_changed(easy, CURLOPT_TIMEOUT_MS, options.time_limit_ms,
              &had.time_limit_ms, known);
  set_changed(easy, CURLOPT_FRESH_CONNECT, options.fresh_connection ? 1L : 0L,
              &had.fresh_connection, known);
  if (!known || options.private_data != had.private_data) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, options.private_data);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, options.private_data);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, options.private_data);
    had.private_data = options.private_data;
  }
  set_changed(easy, CURLOPT_WRITEDATA, options.sink, &had.sink, known);
  had.is_known = true;
}

void configure_pass_through(pooled_easy &handle,
                            const pass_through_options &options)
{
  CURL *const easy = handle.get();
  transfer_state &had = handle.get_deleter().state;
  clear_relay_options(easy, &had);
  // What this sets is known no more: the next transfer of either kind sets
  // everything again.
  had.is_known = false;
  had.is_relayed = true;
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, options.errbuf);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy_for(options.url));
  curl_easy_setopt(easy, CURLOPT_URL, options.url);
  curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);
  if (strcmp(options.method, "HEAD") == 0) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (options.has_body) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // Used in place: the client's request keeps it until the handle is back.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, options.body);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(options.body_len));
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  // The client's own method word, whatever libcurl would have made of the
  // body (a DELETE with one, a PUT, a PATCH).
  if (strcmp(options.method, "GET") != 0 &&
      strcmp(options.method, "POST") != 0 &&
      strcmp(options.method, "HEAD") != 0)
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, options.method);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, options.headers);
  curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 0L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, options.time_limit_ms);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 0L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, options.private_data);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, options.private_data);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, options.sink);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, options.private_data);
}

void release_transfer_setup()
{
  drain_easy_pool();
  drop_header_lists();
  for (CURLU *&parsed : parsed_chat_urls) {
    curl_url_cleanup(parsed);
    parsed = nullptr;
  }
}
