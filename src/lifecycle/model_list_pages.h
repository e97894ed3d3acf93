// A provider's model list, gathered page by page: each page's names join
// those before, the next page is asked for while the row is paged and the
// page says there is more, and the names gathered make the reply after the
// last. A page that is no list gives its error reply instead. Plain data:
// the caller fetches each page and sends the reply.
#pragma once

#include <cstddef>

#include "common/json_helpers.h"
#include "common/owned.h"
#include "providers/provider_entry.h"

struct model_list_pages {
  owned_text next_url;  // the page being fetched after the first
  json_ptr names;       // gathered so far
  int pages_read = 0;
};

enum class page_step : unsigned char {
  next_page,  // pages->next_url is the page to ask for
  reply,      // *reply is the client's: the list, or a page's error
  failed,     // the page could not be read or memory ran out: no reply
};

// Takes the answer (status, body of len bytes, the wait its headers asked
// for) to the request for row's latest page.
page_step take_model_list_page(model_list_pages *pages,
                               const provider_entry *row, long status,
                               const char *body, size_t len, double retry_after,
                               sized_text *reply);
