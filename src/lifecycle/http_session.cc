// HTTP clients' state between requests, and the model lists kept for the
// door.
#include "lifecycle/http_session.h"

#include "providers/per_row.h"

// Each row's list as last fetched, when, and for which of the row's
// definitions (a reload that changes the row makes it stale).
struct kept_list {
  json_ptr names;
  int64_t fetched_ms = 0;
  uint64_t row_serial = 0;
};
static per_row<kept_list> kept_models;

void reset_http_answer(http_session *session)
{
  session->continue_sent = false;
  session->route = {};
  session->closes = false;
  session->id[0] = '\0';
  session->created = 0;
  session->model_id.reset();
  session->names_fallback = false;
  session->is_streamed = false;
  session->include_usage = false;
  session->head_sent = false;
  session->text_sent = false;
  session->pass_url.reset();
  session->pass_headers.reset();
  session->relay_body = {};
  session->attempts_made = 0;
  session->relays_body = false;
  session->relays_events = false;
  session->kept.clear();
  session->form = nullptr;
  session->stream = client_stream{};
  session->cache = cache_ask::unsaid;
  session->cache_max_age_ms = -1;
  session->next_row = 0;
  session->listed_rows = {};
  session->model_ids.reset();
  session->wanted.clear();
}

void keep_row_models(const provider_entry *row, json_object *names, int64_t now)
{
  kept_list *kept = kept_models.of(row);
  if (kept == nullptr) return;
  kept->names.reset(json_object_get(names));
  kept->fetched_ms = now;
  kept->row_serial = row->serial;
}

json_object *kept_row_models(const provider_entry *row, int64_t now)
{
  kept_list *kept = kept_models.of(row);
  if (kept == nullptr || kept->names == nullptr ||
      kept->row_serial != row->serial ||
      now - kept->fetched_ms >= MODEL_LIST_KEPT_MS)
    return nullptr;
  return kept->names.get();
}

void forget_kept_models() { kept_models.clear(); }
