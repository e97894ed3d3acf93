// The built-in model list: a model-list request for a row without a models
// endpoint (the velto backend) is answered from here at once, without any
// upstream traffic. The lists fetched from providers are normalised in
// provider_model_list.cc.
#include "reply/model_list.h"

#include "common/json_helpers.h"

json_ptr builtin_model_list(const provider_entry *row)
{
  if (row == nullptr || row->model_list != model_list_shape::builtin)
    return nullptr;
  json_ptr reply(json_object_new_object());
  json_ptr models(json_object_new_array());
  if (reply == nullptr || models == nullptr) return nullptr;
  // A row's fixed list, else (the backend) its default model alone.
  const char *const alone[] = {row->default_model, nullptr};
  const char *const *names =
      row->model_names != nullptr ? row->model_names : alone;
  for (const char *const *model = names; *model != nullptr; model++) {
    json_object *name = json_object_new_string(*model);
    if (name == nullptr || json_object_array_add(models.get(), name) != 0) {
      json_object_put(name);
      return nullptr;
    }
  }
  if (!add_member(reply.get(), "models", models.release())) return nullptr;
  return reply;
}
