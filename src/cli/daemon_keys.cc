// The daemon's info reply, read for its providers' has_key members.
#include "cli/daemon_keys.h"

#include <unistd.h>

#include <string_view>

#include "cli/json_value.h"
#include "cli/session.h"
#include "common/json_helpers.h"
#include "providers/row_table.h"
#include "wire/frames.h"

// The daemon answers info requests at once; an older one relays them to its
// backend, which velto does not wait for.
static constexpr int INFO_TIMEOUT_MS = 2000;

static constexpr std::string_view INFO_REQUEST = R"({"info":true})";

static bool is_veltod_info(json_object *info)
{
  json_object *name = member(info, "name");
  return json_object_is_type(name, json_type_string) &&
         std::string_view(json_object_get_string(name)) == "veltod" &&
         json_object_is_type(member(info, "providers"), json_type_array);
}

// A row of the daemon's providers file, as velto needs it: its name, its
// default model and the variable its key is kept in. Where it lives is the
// daemon's business alone.
static void add_user_row(json_object *row, row_table_plan *plan)
{
  json_object *source = member(row, "source");
  if (!json_object_is_type(source, json_type_string) ||
      std::string_view(json_object_get_string(source)) != "user")
    return;
  json_object *name = member(row, "name");
  json_object *model = member(row, "default_model");
  json_object *key_env = member(row, "key_env");
  if (!json_object_is_type(model, json_type_string) ||
      find_builtin_row(json_object_get_string(name)) != nullptr ||
      plan->rows.size() == MAX_USER_ROWS)
    return;
  user_row_definition defined;
  defined.name = json_object_get_string(name);
  defined.default_model = json_object_get_string(model);
  if (json_object_is_type(key_env, json_type_string))
    defined.key_env = json_object_get_string(key_env);
  plan->rows.push_back(std::move(defined));
}

daemon_keys ask_daemon_keys(const char *socket_path)
{
  daemon_keys keys;
  const int fd = connect_to_daemon(socket_path);
  if (fd < 0) return keys;
  owned_frame reply;
  const bool got = write_all(fd, encode_request_frame(INFO_REQUEST)) &&
                   read_owned_frame(fd, MAX_REPLY_BYTES, INFO_TIMEOUT_MS,
                                    &reply) == frame_status::ok;
  close(fd);
  if (!got) return keys;
  const json_ptr info = parse_whole_json(reply.data.get(), reply.len);
  if (!is_veltod_info(info.get())) return keys;
  keys.answered = true;
  json_object *providers = member(info.get(), "providers");
  const size_t count = json_object_array_length(providers);
  row_table_plan user_rows;
  for (size_t i = 0; i < count; i++) {
    json_object *row = json_object_array_get_idx(providers, i);
    json_object *name = member(row, "name");
    if (!json_object_is_type(name, json_type_string)) continue;
    if (json_object_get_boolean(member(row, "has_key")) != 0)
      keys.rows.emplace_back(json_object_get_string(name));
    json_object *model = member(row, "default_model");
    if (json_object_is_type(model, json_type_string))
      keys.default_models.emplace_back(json_object_get_string(name),
                                       json_object_get_string(model));
    add_user_row(row, &user_rows);
  }
  const char *bad_name = nullptr;
  const char *bad_value = nullptr;
  if (!user_rows.rows.empty())
    (void)put_rows_in_force(user_rows, &bad_name, &bad_value);
  return keys;
}

bool daemon_has_key(const daemon_keys &keys, const char *row)
{
  for (const std::string &name : keys.rows)
    if (name == row) return true;
  return false;
}

std::string daemon_default_model(const daemon_keys &keys, const char *row)
{
  for (const auto &[name, model] : keys.default_models)
    if (name == row) return model;
  return "";
}
