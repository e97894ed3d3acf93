// The daemon's info reply, read for its providers' has_key members.
#include "cli/daemon_keys.h"

#include <unistd.h>

#include <string_view>

#include "cli/json_value.h"
#include "cli/session.h"
#include "common/json_helpers.h"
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
  }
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
