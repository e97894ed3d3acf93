// The info reply. Its members are fixed here, in the order a person reading
// the JSON expects; the features list is the one place that names what a
// client may rely on beyond the first protocol.
#include "reply/info_reply.h"

#include <ctime>

#include "common/json_helpers.h"

// What a client can test for before it uses it; add a word when a request
// key or reply member appears.
static const char *const FEATURES[] = {
    "list_models",  // {"list_models": true}, every page in one reply
    "command",      // {"command": ...}, relayed as it stands
    "stream",       // {"stream": true} on a translated chat: delta frames
    "info",         // this request
    "usage",        // {"usage": true}: the usage ledger
    "http",         // the socket also speaks HTTP/1.1 (OpenAI's /v1)
};

// json-c's integers are signed 64-bit; counters stop at the largest one
// rather than wrap to negative numbers.
static json_object *new_count(uint64_t value)
{
  constexpr uint64_t LARGEST = INT64_MAX;
  return json_object_new_int64(
      static_cast<int64_t>(value > LARGEST ? LARGEST : value));
}

static json_object *features_array()
{
  json_ptr list(json_object_new_array());
  if (list == nullptr) return nullptr;
  for (const char *feature : FEATURES) {
    json_object *word = json_object_new_string(feature);
    if (word == nullptr || json_object_array_add(list.get(), word) != 0) {
      json_object_put(word);
      return nullptr;
    }
  }
  return list.release();
}

static json_object *provider_entry_object(const provider_entry &row,
                                          bool has_key)
{
  json_ptr entry(json_object_new_object());
  const char *source = row.source == row_source::user ? "user" : "builtin";
  if (entry == nullptr ||
      !add_member(entry.get(), "name", json_object_new_string(row.name)) ||
      !add_member(entry.get(), "default_model",
                  json_object_new_string(row.default_model)) ||
      !add_member(entry.get(), "has_key", json_object_new_boolean(has_key)) ||
      !add_member(entry.get(), "source", json_object_new_string(source)))
    return nullptr;
  if (row.key_variables[0] != nullptr &&
      !add_member(entry.get(), "key_env",
                  json_object_new_string(row.key_variables[0])))
    return nullptr;
  return entry.release();
}

static json_object *providers_array(const info_figures &figures)
{
  json_ptr list(json_object_new_array());
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < figures.row_count; i++) {
    json_object *entry =
        provider_entry_object(*figures.rows[i], figures.has_key[i]);
    if (entry == nullptr || json_object_array_add(list.get(), entry) != 0) {
      json_object_put(entry);
      return nullptr;
    }
  }
  return list.release();
}

static json_object *counters_object(const row_counters &counts)
{
  json_ptr entry(json_object_new_object());
  if (entry == nullptr ||
      !add_member(entry.get(), "requests", new_count(counts.requests)) ||
      !add_member(entry.get(), "errors", new_count(counts.errors)) ||
      !add_member(entry.get(), "input_tokens",
                  new_count(counts.input_tokens)) ||
      !add_member(entry.get(), "output_tokens",
                  new_count(counts.output_tokens)))
    return nullptr;
  return entry.release();
}

static json_object *all_counters(const info_figures &figures)
{
  json_ptr rows(json_object_new_object());
  if (rows == nullptr) return nullptr;
  for (size_t i = 0; i < figures.row_count; i++) {
    if (!add_member(rows.get(), figures.rows[i]->name,
                    counters_object(figures.counters[i])))
      return nullptr;
  }
  return rows.release();
}

outcome build_info_reply(const info_figures &figures, sized_text *reply)
{
  json_ptr info(json_object_new_object());
  json_object *object = info.get();
  if (object == nullptr ||
      !add_member(object, "name", json_object_new_string("veltod")) ||
      !add_member(object, "version", json_object_new_string(figures.version)) ||
      !add_member(object, "protocol", json_object_new_int(INFO_PROTOCOL)) ||
      !add_member(object, "features", features_array()) ||
      !add_member(object, "providers", providers_array(figures)) ||
      !add_member(object, "started", json_object_new_string(figures.started)) ||
      !add_member(object, "clients", new_count(figures.clients)) ||
      !add_member(object, "counters", all_counters(figures)))
    return outcome::out_of_memory;
  reply->text.reset(
      json_text_to_heap(object, JSON_C_TO_STRING_PLAIN, &reply->len));
  return *reply ? outcome::ok : outcome::out_of_memory;
}

bool format_started_time(int64_t epoch_seconds, char *out)
{
  const time_t seconds = static_cast<time_t>(epoch_seconds);
  struct tm utc;
  if (gmtime_r(&seconds, &utc) == nullptr) return false;
  return strftime(out, 24, "%Y-%m-%dT%H:%M:%SZ", &utc) != 0;
}
