// Where a provider's model list is asked for: the first page, and for a row
// whose list comes in pages, the page after the last model read.
#pragma once

#include <cstddef>

#include "common/outcome.h"
#include "common/owned.h"
#include "providers/provider_entry.h"

// A paged list is read from at most this many answers; the names of the
// pages read make the reply.
inline constexpr int MODEL_LIST_MAX_PAGES = 10;

// Models asked for per page of a paged list.
inline constexpr const char *MODEL_LIST_PAGE_LIMIT = "1000";

// The URL of the first (or only) answer: the row's models_url, for a paged
// row with "?limit=" MODEL_LIST_PAGE_LIMIT. Malloc'd; null when the row has
// no models_url or memory runs out.
[[nodiscard]] char *model_list_first_url(const provider_entry *row);

// The URL of the page after the model named after (after_len bytes), once
// pages_read pages are read, into *url: ok; declined when the row is not
// paged or pages_read pages are all there may be; out_of_memory.
[[nodiscard]] outcome model_list_next_url(const provider_entry *row,
                                          int pages_read, const char *after,
                                          size_t after_len, owned_text *url);
