// Configuration of upstream HTTPS transfers. Owns the pool of easy handles
// and each row's header list for its latest credential; each transfer
// borrows its plan, header list and answer sink from the client that started
// it.
#include "lifecycle/transfer_setup.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/report.h"
#include "common/settings.h"
#include "common/state.h"
#include "lifecycle/trust_store.h"
#include "loop/transfer_bridge.h"
#include "providers/providers.h"
#include "stream/sse_parser.h"

static constexpr const char *CONTENT_TYPE_LINE =
    "Content-Type: application/json";

// libcurl's smallest upload buffer.
static constexpr long UPLOAD_BUFFER_BYTES = 16384;

// Handles kept between transfers: enough for a burst, bounded at idle.
static constexpr size_t EASY_POOL_CAPACITY = 32;
static CURL *easy_pool[EASY_POOL_CAPACITY];
static size_t easy_pool_count;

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

static void set_kept_options(CURL *easy);
static void forget_transfer_options(CURL *easy);
static void drop_all_kept_headers();

void pooled_easy_deleter::operator()(CURL *easy) const
{
  if (easy_pool_count < EASY_POOL_CAPACITY) {
    // Keeps the options every transfer shares, and the handle's caches.
    forget_transfer_options(easy);
    easy_pool[easy_pool_count++] = easy;
    return;
  }
  curl_easy_cleanup(easy);
}

pooled_easy take_easy_handle()
{
  if (easy_pool_count > 0) return pooled_easy(easy_pool[--easy_pool_count]);
  pooled_easy easy(curl_easy_init());
  if (easy != nullptr) set_kept_options(easy.get());
  return easy;
}

void drain_easy_pool()
{
  while (easy_pool_count > 0) curl_easy_cleanup(easy_pool[--easy_pool_count]);
  for (CURLU *&parsed : parsed_chat_urls) {
    curl_url_cleanup(parsed);
    parsed = nullptr;
  }
  drop_all_kept_headers();
}

// prefix followed by value, at full length (malloc'd), or null. A credential
// cut short would be sent corrupted, so no length limit applies.
static char *join_line(const char *prefix, const char *value)
{
  const size_t prefix_len = strlen(prefix);
  const size_t value_len = strlen(value);
  auto *line = static_cast<char *>(malloc(prefix_len + value_len + 1));
  if (line == nullptr) return nullptr;
  memcpy(line, prefix, prefix_len);
  memcpy(line + prefix_len, value, value_len + 1);
  return line;
}

// A new list holding the one line prefix + value, or null.
static curl_slist *start_list(const char *prefix, const char *value)
{
  char *line = join_line(prefix, value);
  if (line == nullptr) return nullptr;
  // libcurl copies the line.
  curl_slist *list = curl_slist_append(nullptr, line);
  free(line);
  return list;
}

// The start of the line that carries a credential of style, or null for a
// row that is sent none.
static const char *credential_prefix(credential_style style)
{
  switch (style) {
    case credential_style::bearer:
      return "Authorization: Bearer ";
    case credential_style::api_key:
      return "x-api-key: ";
    case credential_style::azure_api_key:
      return "api-key: ";
    case credential_style::none:
      break;
  }
  return nullptr;
}

// list with line appended; null (list freed) when memory runs out.
static curl_slist *append_line(curl_slist *list, const char *line)
{
  curl_slist *longer = curl_slist_append(list, line);
  if (longer == nullptr) curl_slist_free_all(list);
  return longer;
}

curl_slist *build_auth_headers(const provider_entry *row, const char *token)
{
  if (row == nullptr) return nullptr;
  curl_slist *list = nullptr;
  const char *prefix = credential_prefix(row->credential);
  if (prefix != nullptr && token != nullptr && token[0] != '\0') {
    list = start_list(prefix, token);
    if (list == nullptr) return nullptr;
  }
  // The row's fixed lines (the API version, a user row's own headers) go
  // with every request, with or without a credential.
  if (row->fixed_header != nullptr) {
    list = append_line(list, row->fixed_header);
    if (list == nullptr) return nullptr;
  }
  for (const char *const *line = row->extra_headers;
       line != nullptr && *line != nullptr; line++) {
    list = append_line(list, *line);
    if (list == nullptr) return nullptr;
  }
  return list;
}

// Whether row's header list has lines besides those every transfer has.
static bool has_row_lines(const request_plan &plan)
{
  return (plan.token && credential_prefix(plan.row->credential) != nullptr) ||
         plan.row->fixed_header != nullptr ||
         plan.row->extra_headers != nullptr;
}

// The Accept-Encoding line libcurl sends when asked for every encoding it
// decodes (CURLOPT_ACCEPT_ENCODING ""): their names in libcurl's order, or
// "identity" when it decodes none. Given as a header line of the transfer's
// own, libcurl sends it in the same place (its own line comes right before
// the custom lines) but no longer formats it anew, twice, for every
// transfer; what it decodes is still decided by CURLOPT_ACCEPT_ENCODING.
static const char *accept_encoding_line()
{
  static char line[64];
  if (line[0] != '\0') return line;
  const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
  const int features = info != nullptr ? info->features : 0;
  const char *names[4];
  size_t count = 0;
  if (features & CURL_VERSION_LIBZ) {
    names[count++] = "deflate";
    names[count++] = "gzip";
  }
  if (features & CURL_VERSION_BROTLI) names[count++] = "br";
  if (features & CURL_VERSION_ZSTD) names[count++] = "zstd";
  size_t used =
      static_cast<size_t>(snprintf(line, sizeof line, "Accept-Encoding: %s",
                                   count == 0 ? "identity" : names[0]));
  for (size_t i = 1; i < count; i++)
    used += static_cast<size_t>(
        snprintf(line + used, sizeof line - used, ", %s", names[i]));
  return line;
}

slist_ptr build_header_list(const request_plan &plan)
{
  slist_ptr list(curl_slist_append(nullptr, accept_encoding_line()));
  if (list == nullptr) return nullptr;
  // Null from a row that has lines to give means memory ran out.
  const bool has_lines = has_row_lines(plan);
  curl_slist *auth =
      build_auth_headers(plan.row, plan.token ? plan.token.data() : nullptr);
  if (has_lines && auth == nullptr) return nullptr;
  // The credential lines follow on (the list is libcurl's linked nodes).
  list->next = auth;
  if (curl_slist_append(list.get(), CONTENT_TYPE_LINE) == nullptr)
    return nullptr;
  return list;
}

struct shared_headers {
  curl_slist *lines;
  uint64_t row_serial;  // the row the lines were made for
  char *token;  // the credential the lines carry (its own copy), or null
  size_t token_len;
  unsigned holders;  // transfers holding the list
  bool is_kept;      // the list its row keeps for the next transfer
};

// Each row's list for its latest credential, by row slot.
static shared_headers *kept_headers[ROW_SLOTS];

static void free_headers(shared_headers *headers)
{
  curl_slist_free_all(headers->lines);
  if (headers->token != nullptr) {
    explicit_bzero(headers->token, headers->token_len);
    free(headers->token);
  }
  free(headers);
}

// The row stops keeping its list; it goes now unless a transfer holds it.
static void drop_kept_headers(shared_headers *&kept)
{
  if (kept == nullptr) return;
  kept->is_kept = false;
  if (kept->holders == 0) free_headers(kept);
  kept = nullptr;
}

static void drop_all_kept_headers()
{
  for (shared_headers *&kept : kept_headers) drop_kept_headers(kept);
}

void shared_headers_release::operator()(shared_headers *headers) const
{
  if (--headers->holders == 0 && !headers->is_kept) free_headers(headers);
}

curl_slist *header_lines(const shared_headers *headers)
{
  return headers->lines;
}

// Whether headers are row's and carry exactly the credential token (len
// bytes; none when null).
static bool carries(const shared_headers *headers, const provider_entry *row,
                    const char *token, size_t len)
{
  if (headers->row_serial != row->serial) return false;
  if (token == nullptr) return headers->token == nullptr;
  return headers->token != nullptr && headers->token_len == len &&
         memcmp(headers->token, token, len) == 0;
}

// A new list for plan, held once; null when memory runs out.
static shared_headers *new_headers(const request_plan &plan)
{
  auto *made = static_cast<shared_headers *>(calloc(1, sizeof(shared_headers)));
  if (made == nullptr) return nullptr;
  if (plan.token) {
    made->token = static_cast<char *>(malloc(plan.token.len + 1));
    if (made->token == nullptr) {
      free(made);
      return nullptr;
    }
    memcpy(made->token, plan.token.data(), plan.token.len + 1);
    made->token_len = plan.token.len;
  }
  made->lines = build_header_list(plan).release();
  if (made->lines == nullptr) {
    free_headers(made);
    return nullptr;
  }
  made->holders = 1;
  made->row_serial = plan.row->serial;
  return made;
}

shared_headers_ptr take_header_list(const request_plan &plan)
{
  const provider_entry *row = plan.row;
  const bool is_table_row = row->slot < ROW_SLOTS;
  const char *token = plan.token ? plan.token.data() : nullptr;
  if (is_table_row) {
    shared_headers *&kept = kept_headers[row->slot];
    if (kept != nullptr && carries(kept, row, token, plan.token.len)) {
      kept->holders++;
      return shared_headers_ptr(kept);
    }
  }
  shared_headers_ptr made(new_headers(plan));
  if (made == nullptr || !is_table_row) return made;
  // The row keeps the newest credential's list: the next request of the
  // same client (or with the daemon's key) finds it. A list of the slot's
  // earlier row goes when the transfers holding it end.
  shared_headers *&kept = kept_headers[row->slot];
  drop_kept_headers(kept);
  made->is_kept = true;
  kept = made.get();
  return made;
}

// How a transfer's answer is read, from its status and type: a streamed
// request's successful event stream as a stream; a successful answer of
// another type is sniffed, as some servers send an event stream without
// its type; anything else (plain JSON, an error) whole.
static answer_sink::form first_form(const answer_sink *sink)
{
  if (sink->on_stream == nullptr) return answer_sink::form::whole;
  if (sink->streams_every_answer) return answer_sink::form::stream;
  long status = 0;
  const char *type = nullptr;
  curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_TYPE, &type);
  if (status < 200 || status >= 300) return answer_sink::form::whole;
  static constexpr char EVENT_STREAM[] = "text/event-stream";
  if (type != nullptr &&
      strncasecmp(type, EVENT_STREAM, sizeof EVENT_STREAM - 1) == 0)
    return answer_sink::form::stream;
  return answer_sink::form::sniffing;
}

bool answer_is_event_stream(answer_sink *sink)
{
  if (sink->reading == answer_sink::form::undecided)
    sink->reading = first_form(sink);
  return sink->reading == answer_sink::form::stream;
}

// Keeps n bytes of a whole answer; 0 ends the transfer.
static size_t keep_whole(answer_sink *sink, const char *data, size_t n)
{
  if (sink->bytes.append(data, n, sink->limit)) return n;
  // Passing the cap and running out of memory both end the transfer with
  // a write error; only the first has its own words.
  if (n > sink->limit || sink->bytes.size() > sink->limit - n)
    sink->too_large = true;
  return 0;
}

// The stream's bytes: first the start that was kept while sniffing (already
// taken from libcurl, so it stays kept until the stream reads it), then
// data.
static size_t feed_stream(answer_sink *sink, const char *data, size_t n)
{
  if (!sink->bytes.empty()) {
    const size_t kept = sink->bytes.size();
    const size_t taken = sink->on_stream(sink->owner, sink->bytes.text(), kept);
    if (taken == CURL_WRITEFUNC_PAUSE) return taken;  // data comes again
    if (taken != kept) return 0;
    sink->bytes.clear();
  }
  return sink->on_stream(sink->owner, data, n);
}

// CURLOPT_WRITEFUNCTION
size_t on_answer_data(char *data, size_t size, size_t count,
                      void *user) noexcept
{
  auto *sink = static_cast<answer_sink *>(user);
  const size_t n = size * count;
  if (sink->is_abandoned) return 0;
  if (sink->reading == answer_sink::form::undecided)
    sink->reading = first_form(sink);
  if (sink->reading != answer_sink::form::stream && sink->may_keep != nullptr &&
      !sink->may_keep(sink->owner, n))
    return CURL_WRITEFUNC_PAUSE;
  if (sink->reading == answer_sink::form::sniffing) {
    const size_t before = sink->bytes.size();
    if (keep_whole(sink, data, n) != n) return 0;
    switch (sniff_event_stream(sink->bytes.text(), sink->bytes.size())) {
      case sse_sniff::undecided:
        return n;
      case sse_sniff::other:
        sink->reading = answer_sink::form::whole;
        return n;
      case sse_sniff::event_stream:
        // data goes to the stream itself, after the start kept before it;
        // with none kept, the buffer is not held for the stream's life.
        if (before == 0)
          sink->bytes.clear();
        else
          sink->bytes.truncate(before);
        sink->reading = answer_sink::form::stream;
        break;
    }
  }
  if (sink->reading == answer_sink::form::stream)
    return feed_stream(sink, data, n);
  return keep_whole(sink, data, n);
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
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_answer_data);
  // Every encoding libcurl supports, decoded before on_answer_data, so the
  // cap counts decoded bytes.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
}

// A handle going back to the pool names nothing of its transfer any more:
// those were borrowed, and die with the client.
static void forget_transfer_options(CURL *easy)
{
  // A relayed request's own method, or a HEAD's lack of a body.
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, nullptr);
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
