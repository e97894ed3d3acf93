// The daemon's answer cache, on the monotonic clock.
#include "lifecycle/cache_gate.h"

#include <cstring>

#include "common/byte_buffer.h"
#include "common/json_reader.h"
#include "common/report.h"
#include "common/secret_mask.h"
#include "common/settings.h"
#include "loop/deadlines.h"

static answer_cache answers;

void start_answer_cache()
{
  answers.set_bounds(settings.cache_bytes,
                     static_cast<int64_t>(settings.cache_ttl_s) * 1000,
                     monotonic_ms());
}

bool answer_cache_key(const request_plan &plan, uid_t uid, cache_key *key)
{
  const cache_key_parts parts = {
      .body = plan.body.data(),
      .body_len = plan.body.len,
      .row = plan.row->name,
      .model = plan.audit_model != nullptr ? plan.audit_model.get() : "",
      .uid = uid,
  };
  return make_cache_key(parts, key) == outcome::ok;
}

const cached_answer *find_cached_answer(const cache_key &key,
                                        int64_t max_age_ms)
{
  return answers.find(key, monotonic_ms(), max_age_ms);
}

static constexpr char CACHED_MEMBER[] = ",\"cached\":true}";

void keep_answer(const cache_key &key, const sized_text &reply, long status,
                 const char *secret, size_t secret_len)
{
  // A chat's reply is an object: its last byte is the closing brace.
  if (!reply || reply.len < 2 || reply.data()[reply.len - 1] != '}') return;
  byte_buffer kept;
  if (!kept.append(reply.data(), reply.len - 1) ||
      !kept.append(CACHED_MEMBER, sizeof CACHED_MEMBER - 1))
    return;
  size_t len = kept.size();
  if (secret != nullptr) mask_secret(kept.data(), &len, secret, secret_len);
  if (!answers.store(key, kept.data(), len, status, monotonic_ms()))
    debug_log("[DEBUG] Answer of %zu bytes not kept in the cache\n", len);
}

bool cached_content(const cached_answer &hit, json_ptr *parsed,
                    const char **text, size_t *len)
{
  *parsed = read_json_value(hit.reply, hit.reply_len);
  json_object *content = nullptr;
  if (!json_object_object_get_ex(parsed->get(), "content", &content) ||
      !json_object_is_type(content, json_type_string))
    return false;
  *text = json_object_get_string(content);
  *len = static_cast<size_t>(json_object_get_string_len(content));
  return true;
}
