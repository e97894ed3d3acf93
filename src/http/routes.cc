// The door's endpoint table.
#include "http/routes.h"

#include <http_parser.h>

#include "providers/providers.h"

namespace {

// Maps a method and target to an endpoint. The target is reduced to its path and query, and the
// path is compared with the fixed table first; only when no row fits is its first segment looked
// up as a provider name. The views in the result point into the caller's target, so that text must
// outlive them.
struct route_row {
  std::string_view path;
  bool is_prefix;  // the path begins with it (the rest is an id)
  unsigned method;
  const char *method_name;
  http_route route;
};

// The first row whose path fits decides, even when its method does not, so a path must not be
// listed twice for two methods.
const route_row ROUTES[] = {
    {"/v1/models", false, HTTP_GET, "GET", http_route::list_models},
    {"/v1/models/", true, HTTP_GET, "GET", http_route::model},
    {"/v1/chat/completions", false, HTTP_POST, "POST",
     http_route::chat_completions},
    {"/v1/embeddings", false, HTTP_POST, "POST", http_route::embeddings},
    {"/v1/messages", false, HTTP_POST, "POST", http_route::messages},
    {"/v1/messages/count_tokens", false, HTTP_POST, "POST",
     http_route::count_tokens},
};

// The path and query of target; empty when it has neither form.
std::string_view path_and_query(std::string_view target)
{
  if (!target.empty() && target[0] == '/') return target;
  http_parser_url url;
  http_parser_url_init(&url);
  if (http_parser_parse_url(target.data(), target.size(), 0, &url) != 0 ||
      (url.field_set & (1 << UF_PATH)) == 0)
    return {};
  return target.substr(url.field_data[UF_PATH].off);
}

std::string_view without_query(std::string_view path)
{
  const size_t end = path.find_first_of("?#");
  return end == std::string_view::npos ? path : path.substr(0, end);
}

int hex_value(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

route_match match_route(unsigned method, std::string_view target)
{
  route_match match;
  const std::string_view full = path_and_query(target);
  const std::string_view path = without_query(full);
  for (const route_row &row : ROUTES) {
    // A prefix row needs at least one character after it, so "/v1/models/" alone does not count as
    // a model with an empty id.
    const bool is_match = row.is_prefix ? path.size() > row.path.size() &&
                                              path.starts_with(row.path)
                                        : path == row.path;
    if (!is_match) continue;
    if (method != row.method) {
      match.route = http_route::method_not_allowed;
      match.allow = row.method_name;
      return match;
    }
    match.route = row.route;
    if (row.is_prefix) match.rest = path.substr(row.path.size());
    return match;
  }
  // /<row>, /<row>/..., /<row>?...: the row's own API, relayed.
  if (path.size() < 2 || path[0] != '/') return match;
  // The name is cut from the path without its query, but rest is cut from the full text:
  // "/abc/x?y=1" gives the name "abc" and the rest "/x?y=1", and "/abc?y=1" gives "?y=1".
  const size_t name_end = path.find('/', 1);
  const std::string_view name =
      path.substr(1, name_end == std::string_view::npos ? std::string_view::npos
                                                        : name_end - 1);
  const provider_entry *row = find_provider(name);
  if (row == nullptr) return match;
  match.route = http_route::pass_through;
  match.row = row;
  match.rest = full.substr(1 + name.size());
  return match;
}

bool percent_decode(std::string_view text, byte_buffer *out)
{
  out->clear();
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '%') {
      // An escape needs the percent sign and two digits within the text, so "%4" at the end is
      // refused before any read past it.
      if (text.size() - i < 3) return false;
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
      // "%2F" gives 2 * 16 + 15 = 47, a slash.
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    if (!out->append(&c, 1)) return false;
  }
  // Empty text never reaches the append in the loop, so a buffer whose data is still null gets an
  // empty append here.
  if (out->data() == nullptr && !out->append("", 0)) return false;
  return true;
}
