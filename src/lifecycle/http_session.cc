// HTTP clients' state between requests, and the model lists kept for the
// door.
#include "lifecycle/http_session.h"

#include "providers/providers.h"
#include "request/key_set.h"

// Each row's list as last fetched, and when.
static struct {
  json_ptr names[PROVIDER_COUNT];
  int64_t fetched_ms[PROVIDER_COUNT] = {};
} kept_models;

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
  session->next_row = 0;
  session->models.clear();
  session->wanted.clear();
}

void keep_row_models(const provider_entry *row, json_object *names, int64_t now)
{
  const size_t index = row_index(row);
  kept_models.names[index].reset(json_object_get(names));
  kept_models.fetched_ms[index] = now;
}

json_object *kept_row_models(const provider_entry *row, int64_t now)
{
  const size_t index = row_index(row);
  if (kept_models.names[index] == nullptr ||
      now - kept_models.fetched_ms[index] >= MODEL_LIST_KEPT_MS)
    return nullptr;
  return kept_models.names[index].get();
}

void forget_kept_models()
{
  for (json_ptr &names : kept_models.names) names.reset();
}
