// The proxy environment read once, in libcurl's order.
#include "lifecycle/proxy_options.h"

#include <strings.h>

#include <cstdlib>
#include <initializer_list>

namespace {

struct proxy_environment {
  const char *exceptions = "";  // CURLOPT_NOPROXY
  const char *for_http = "";
  const char *for_https = "";
};

proxy_environment proxies;

// The first of names that is set and not empty, or "".
const char *first_set(std::initializer_list<const char *> names)
{
  for (const char *name : names) {
    const char *value = getenv(name);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return "";
}

}  // namespace

void read_proxy_environment()
{
  proxies.exceptions = first_set({"no_proxy", "NO_PROXY"});
  // libcurl takes no upper-case HTTP_PROXY, which a CGI program's caller
  // could set through a request's "Proxy:" header.
  proxies.for_http = first_set({"http_proxy", "all_proxy", "ALL_PROXY"});
  proxies.for_https =
      first_set({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
}

void set_proxy_exceptions(CURL *easy)
{
  curl_easy_setopt(easy, CURLOPT_NOPROXY, proxies.exceptions);
}

const char *proxy_for(const char *url)
{
  return strncasecmp(url, "https:", 6) == 0 ? proxies.for_https
                                            : proxies.for_http;
}
