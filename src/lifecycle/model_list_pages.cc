// Gathering a model list's pages. Owns nothing past the caller's record.
#include "lifecycle/model_list_pages.h"

#include "reply/model_list.h"
#include "reply/provider_model_list.h"
#include "request/model_list_url.h"

// Each call folds one fetched page into the caller's record and answers what comes next: fetch
// another page, send the reply, or give up. The same record must be passed from the first page to
// the last, because the names and the page count carry over in it.
page_step take_model_list_page(model_list_pages *pages,
                               const provider_entry *row, long status,
                               const char *body, size_t len, double retry_after,
                               sized_text *reply)
{
  model_list_page page;
  if (read_model_list_page(row, status, body, len, &page, retry_after) !=
      outcome::ok)
    return page_step::failed;
  // The error takes the whole reply: names gathered from earlier pages stay in the record and are
  // not sent.
  if (page.error_reply) {
    *reply = std::move(page.error_reply);
    return page_step::reply;
  }
  pages->pages_read++;
  if (pages->names == nullptr) {
    pages->names = std::move(page.names);
  } else if (!append_model_names(pages->names.get(), page.names.get())) {
    return page_step::failed;
  }
  if (page.more_after != nullptr) {
    switch (model_list_next_url(
        row, pages->pages_read, json_object_get_string(page.more_after.get()),
        static_cast<size_t>(json_object_get_string_len(page.more_after.get())),
        &pages->next_url)) {
      case outcome::ok:
        return page_step::next_page;
      case outcome::declined:
        // Leaves only the switch, so the names gathered so far still become the reply.
        break;  // the row is not paged, or this was the last page read
      case outcome::too_large:
      case outcome::out_of_memory:
      case outcome::stopped:
        return page_step::failed;
    }
  }
  reply->text.reset(model_list_reply_text(pages->names.get(), &reply->len));
  return *reply ? page_step::reply : page_step::failed;
}
