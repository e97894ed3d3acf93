// The built-in model list: a model-list request for the velto backend is
// answered from here at once, without any upstream traffic. The lists
// fetched from providers are normalised in provider_model_list.cc.
#include "reply/model_list.h"

#include <cstdlib>
#include <cstring>

#include "common/state.h"
#include "conn/connection.h"
#include "conn/framing.h"
#include "daemon/report.h"

// The velto backend's single model, also its row's default model.
static constexpr const char *BUILTIN_MODEL = "zai-glm-4.6";

// {"models":["zai-glm-4.6"]}, or null when memory runs out.
static json_object *builtin_reply()
{
  json_object *reply = json_object_new_object();
  json_object *models = json_object_new_array();
  json_object *model = json_object_new_string(BUILTIN_MODEL);
  if (reply == nullptr || models == nullptr || model == nullptr ||
      json_object_array_add(models, model) != 0) {
    json_object_put(model);
    json_object_put(models);
    json_object_put(reply);
    return nullptr;
  }
  if (json_object_object_add(reply, "models", models) != 0) {
    json_object_put(models);
    json_object_put(reply);
    return nullptr;
  }
  return reply;
}

void send_builtin_model_list(client_conn *conn)
{
  if (strcmp(conn->provider->name, "velto") != 0) {
    debug_log("[ERR] No hardcoded list for provider %s\n",
              conn->provider->name);
    close_client(conn);
    return;
  }
  json_object *reply = builtin_reply();
  if (reply == nullptr) {
    close_client(conn);
    return;
  }
  if (debug_mode) {
    const char *pretty =
        json_object_to_json_string_ext(reply, JSON_C_TO_STRING_PRETTY);
    debug_log("[DEBUG OUTGOING HARDCODED MODEL LIST for fd=%d]:\n%s\n\n",
              conn->fd, pretty != nullptr ? pretty : "");
  }

  size_t len = 0;
  const char *plain =
      json_object_to_json_string_length(reply, JSON_C_TO_STRING_PLAIN, &len);
  char *text =
      plain != nullptr ? static_cast<char *>(malloc(len + 1)) : nullptr;
  if (text != nullptr) memcpy(text, plain, len + 1);
  json_object_put(reply);
  if (text == nullptr) {
    close_client(conn);
    return;
  }
  queue_reply(conn, text, len);
  free(text);
}
