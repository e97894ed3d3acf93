// Header lists for provider transfers. Owns each row's list for its latest
// credential; a transfer holds the list it was given until it ends.
#include "lifecycle/header_lists.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static constexpr const char *CONTENT_TYPE_LINE =
    "Content-Type: application/json";

// Without it libcurl sends "Accept: */*", which says nothing a provider
// needs: a line naming no value takes libcurl's own line away.
static constexpr const char *NO_ACCEPT_LINE = "Accept:";

// The lists' whole state, in one place.
static struct {
  // Each row's list for its latest credential, by row slot.
  shared_headers *kept[ROW_SLOTS] = {};
  // The Accept-Encoding line, made at the first list.
  char accept_encoding[64] = {};
} lists;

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
  char *line = lists.accept_encoding;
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
  size_t used = static_cast<size_t>(
      snprintf(line, sizeof lists.accept_encoding, "Accept-Encoding: %s",
               count == 0 ? "identity" : names[0]));
  for (size_t i = 1; i < count; i++)
    used += static_cast<size_t>(snprintf(
        line + used, sizeof lists.accept_encoding - used, ", %s", names[i]));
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
  if (curl_slist_append(list.get(), CONTENT_TYPE_LINE) == nullptr ||
      curl_slist_append(list.get(), NO_ACCEPT_LINE) == nullptr)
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

void drop_header_lists()
{
  for (shared_headers *&kept : lists.kept) drop_kept_headers(kept);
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
    shared_headers *&kept = lists.kept[row->slot];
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
  shared_headers *&kept = lists.kept[row->slot];
  drop_kept_headers(kept);
  made->is_kept = true;
  kept = made.get();
  return made;
}
