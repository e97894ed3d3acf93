// Pass-through requests: fields and URL.
#include "http/pass_through.h"

#include <curl/curl.h>
#include <http_parser.h>
#include <strings.h>

#include <cstring>
#include <string>

namespace {

// Sizes are compared before the bytes, as name isn't NUL-terminated. Case is ignored, as in HTTP
// field names.
bool is_one_of(std::string_view name, std::initializer_list<const char *> list)
{
  for (const char *entry : list)
    if (name.size() == strlen(entry) &&
        strncasecmp(name.data(), entry, name.size()) == 0)
      return true;
  return false;
}

// The fields of one hop (RFC 9110, 7.6.1) and of the body's framing.
const std::initializer_list<const char *> HOP_FIELDS = {"connection",
                                                        "keep-alive",
                                                        "proxy-connection",
                                                        "proxy-authenticate",
                                                        "proxy-authorization",
                                                        "te",
                                                        "trailer",
                                                        "transfer-encoding",
                                                        "upgrade",
                                                        "content-length"};

// Where providers take a credential.
const std::initializer_list<const char *> CREDENTIAL_FIELDS = {
    "authorization", "x-api-key", "api-key", "x-goog-api-key"};

}  // namespace

// Hop and framing fields are dropped whatever keeps_credentials says, so proxy-authorization never
// goes on. The flag decides only over the credential fields: with false, "X-Api-Key" is dropped
// too.
bool forwards_request_field(std::string_view name, bool keeps_credentials)
{
  if (is_one_of(name, HOP_FIELDS) ||
      is_one_of(name, {"host", "expect", "accept-encoding"}))
    return false;
  return keeps_credentials || !is_one_of(name, CREDENTIAL_FIELDS);
}

// Fields on neither list come back, cookies and rate-limit fields among them.
bool relays_answer_field(std::string_view name)
{
  return !is_one_of(name, HOP_FIELDS) && !is_one_of(name, {"content-encoding"});
}

outcome pass_through_url(const provider_entry *row, std::string_view rest,
                         owned_text *url)
{
  // Anything else directly after the row's name isn't a path. An empty rest and a bare query both
  // pass, and get "/" as their path below.
  if (!rest.empty() && rest[0] != '/' && rest[0] != '?')
    return outcome::declined;
  CURLU *parsed = curl_url();
  if (parsed == nullptr) return outcome::out_of_memory;
  const size_t query_at = rest.find('?');
  // libcurl takes NUL-terminated strings and rest is a view, hence the copies.
  const std::string path(rest.substr(0, query_at));
  const std::string query(query_at == std::string_view::npos
                              ? std::string_view{}
                              : rest.substr(query_at + 1));
  char *text = nullptr;
  // The row's own scheme, host and port; the path and query the client's,
  // as it wrote them (already percent-encoded).
  const bool made =
      curl_url_set(parsed, CURLUPART_URL, row->chat_url, 0) == CURLUE_OK &&
      curl_url_set(parsed, CURLUPART_PATH, path.empty() ? "/" : path.c_str(),
                   0) == CURLUE_OK &&
      curl_url_set(parsed, CURLUPART_QUERY,
                   query_at == std::string_view::npos ? nullptr : query.c_str(),
                   0) == CURLUE_OK &&
      curl_url_set(parsed, CURLUPART_FRAGMENT, nullptr, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_URL, &text, 0) == CURLUE_OK;
  curl_url_cleanup(parsed);
  // Whichever step failed, the answer is declined, a chat URL that libcurl can't parse included.
  // The null text of an early failure is fine for curl_free.
  if (!made) {
    curl_free(text);
    return outcome::declined;
  }
  // Text from libcurl has to go back through curl_free, so the caller gets a copy from the
  // ordinary heap.
  url->reset(strdup(text));
  curl_free(text);
  return *url != nullptr ? outcome::ok : outcome::out_of_memory;
}

// Methods not listed, POST and PATCH among them, count as unsafe to repeat, since a second send
// could take effect twice.
bool is_idempotent_method(unsigned method)
{
  switch (method) {
    case HTTP_GET:
    case HTTP_HEAD:
    case HTTP_PUT:
    case HTTP_DELETE:
    case HTTP_OPTIONS:
    case HTTP_TRACE:
      return true;
    default:
      return false;
  }
}
