// A provider transfer's own options, set for every transfer on a handle
// from the pool. Owns the built-in rows' parsed chat URLs; each transfer
// borrows its plan, header list and answer sink from the client that
// started it.
#include "lifecycle/transfer_setup.h"

#include <cstring>

#include "lifecycle/easy_pool.h"
#include "lifecycle/header_lists.h"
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

static void set_body(CURL *easy, const request_plan &plan)
{
  if (plan.kind == request_class::model_list) {
    // A GET even when the request carried a body; no body of an earlier
    // transfer on the handle stays named, nor its size (setting none would
    // make a POST).
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{-1});
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    return;
  }
  // Without post fields libcurl would read the body from standard input.
  const char *body = plan.body ? plan.body.data() : "";
  const curl_off_t len = plan.body ? static_cast<curl_off_t>(plan.body.len) : 0;
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  // Used in place: the plan keeps the body until the handle is released.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, len);
}

void configure_transfer(CURL *easy, const request_plan &plan,
                        const transfer_options &options)
{
  // The text is what the transfer reports as its URL; a parsed handle, when
  // there is one, is what libcurl connects and asks by instead of parsing
  // the text (a handle from the pool may still have one: null clears it).
  curl_easy_setopt(easy, CURLOPT_URL, options.url);
  curl_easy_setopt(easy, CURLOPT_CURLU, parsed_chat_url(plan.row, options.url));
  set_body(easy, plan);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, options.headers);
  // A burst of requests to one host waits for the connection being set up
  // and shares it, instead of opening one each; where it could never be
  // shared, waiting would only hold each request until the previous answer.
  curl_easy_setopt(easy, CURLOPT_PIPEWAIT, plan.row->multiplexes ? 1L : 0L);
  // 0 as well: a pooled handle may keep the limit of a retry it ran.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, options.time_limit_ms);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT,
                   options.fresh_connection ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, options.private_data);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, options.private_data);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, options.sink);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, options.private_data);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, options.errbuf);
}

void configure_pass_through(CURL *easy, const pass_through_options &options)
{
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
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, options.errbuf);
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
