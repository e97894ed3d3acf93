// Model-list URLs. A paged row's next page continues after the last model
// of the page before, named in the query with libcurl's percent-encoding.
#include "request/model_list_url.h"

#include <curl/curl.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// base + query + value, the value percent-encoded (every byte but the
// unreserved characters). Malloc'd, or null.
static char *url_with_query(const char *base, const char *query,
                            const char *value, size_t value_len)
{
  if (value_len > INT_MAX) return nullptr;
  char *escaped = curl_easy_escape(nullptr, value, static_cast<int>(value_len));
  if (escaped == nullptr) return nullptr;
  const size_t size = strlen(base) + strlen(query) + strlen(escaped) + 1;
  auto *url = static_cast<char *>(malloc(size));
  if (url != nullptr) snprintf(url, size, "%s%s%s", base, query, escaped);
  curl_free(escaped);
  return url;
}

// Room for a page's first query member, as query_start writes it.
static constexpr size_t QUERY_START_SIZE = 32;

// The page's own query members, after those the row's URL has (a user
// row's "query", say): "?limit=" or "&limit=", into out.
static const char *query_start(const char *url, const char *member,
                               char (&out)[QUERY_START_SIZE])
{
  snprintf(out, sizeof out, "%c%s", strchr(url, '?') != nullptr ? '&' : '?',
           member);
  return out;
}

char *model_list_first_url(const provider_entry *row)
{
  if (row == nullptr || row->models_url == nullptr) return nullptr;
  if (row->paging == model_list_paging::single) return strdup(row->models_url);
  char start[QUERY_START_SIZE];
  return url_with_query(row->models_url,
                        query_start(row->models_url, "limit=", start),
                        MODEL_LIST_PAGE_LIMIT, strlen(MODEL_LIST_PAGE_LIMIT));
}

outcome model_list_next_url(const provider_entry *row, int pages_read,
                            const char *after, size_t after_len,
                            owned_text *url)
{
  if (row == nullptr || row->paging != model_list_paging::after_id ||
      row->models_url == nullptr || pages_read >= MODEL_LIST_MAX_PAGES)
    return outcome::declined;
  char start[QUERY_START_SIZE];
  char query[64];
  snprintf(query, sizeof query,
           "%s%s&after_id=", query_start(row->models_url, "limit=", start),
           MODEL_LIST_PAGE_LIMIT);
  url->reset(url_with_query(row->models_url, query, after, after_len));
  return *url != nullptr ? outcome::ok : outcome::out_of_memory;
}
