// The request's own say over its attempts: its retry limit and its
// fallback rows, checked before anything is sent.
#include "request/attempt_options.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/json_helpers.h"
#include "providers/providers.h"

// The largest "retries" read as it stands; the daemon's setting is lower.
static constexpr int64_t RETRIES_CEILING = 1000;

static outcome read_retries(json_object *request, attempt_options *options,
                            request_error *refused)
{
  json_object *value = nullptr;
  if (!json_object_object_get_ex(request, "retries", &value))
    return outcome::ok;
  if (!json_object_is_type(value, json_type_int) ||
      json_object_get_int64(value) < 0)
    return refuse(refused, "retries must be a whole number from 0");
  const int64_t count = json_object_get_int64(value);
  options->retries =
      static_cast<int>(count < RETRIES_CEILING ? count : RETRIES_CEILING);
  return outcome::ok;
}

static bool in_chain(const attempt_options &options, const provider_entry *row)
{
  for (size_t i = 0; i < options.fallback_count; i++)
    if (options.fallbacks[i].row == row) return true;
  return false;
}

// One element of "fallback": an object with a known "provider" and, when
// present, a string "model".
static outcome read_target(json_object *element, size_t index,
                           fallback_target *target, request_error *refused)
{
  json_object *provider = string_member(element, "provider");
  if (!json_object_is_type(element, json_type_object) || provider == nullptr)
    return refuse(refused, "fallback[%zu] must be an object naming a provider",
                  index);
  target->row = find_provider(std::string_view(
      json_object_get_string(provider),
      static_cast<size_t>(json_object_get_string_len(provider))));
  if (target->row == nullptr)
    return refuse(refused, "fallback[%zu].provider is no known provider",
                  index);
  json_object *model = nullptr;
  if (!json_object_object_get_ex(element, "model", &model) || model == nullptr)
    return outcome::ok;
  // The name goes into a body as a plain text, so it holds no NUL.
  if (!json_object_is_type(model, json_type_string) ||
      strlen(json_object_get_string(model)) !=
          static_cast<size_t>(json_object_get_string_len(model)))
    return refuse(refused, "fallback[%zu].model must be a string", index);
  target->model.reset(strdup(json_object_get_string(model)));
  return target->model != nullptr ? outcome::ok : outcome::out_of_memory;
}

// A list that names a row twice, or the request's own, would only send the
// calls of a row in trouble to it again.
static outcome read_fallback_list(json_object *list,
                                  const provider_entry *first,
                                  attempt_options *options,
                                  request_error *refused)
{
  if (!json_object_is_type(list, json_type_array))
    return refuse(refused, "fallback must be an array");
  const size_t count = json_object_array_length(list);
  if (count > MAX_FALLBACKS)
    return refuse(refused, "fallback may name at most %zu providers",
                  MAX_FALLBACKS);
  for (size_t i = 0; i < count; i++) {
    fallback_target &target = options->fallbacks[options->fallback_count];
    const outcome read =
        read_target(json_object_array_get_idx(list, i), i, &target, refused);
    if (read != outcome::ok) return read;
    if (target.row == first || in_chain(*options, target.row))
      return refuse(refused,
                    "fallback[%zu].provider names a provider already in the "
                    "chain",
                    i);
    options->fallback_count++;
  }
  return outcome::ok;
}

// The rows' default fallbacks, one after another, until a row has none or
// names one already in the chain.
static outcome follow_defaults(const provider_entry *first,
                               const row_fallback *default_of,
                               attempt_options *options)
{
  const provider_entry *row = first;
  while (default_of != nullptr && options->fallback_count < MAX_FALLBACKS) {
    const row_fallback &next = default_of[row->slot];
    if (next.row == nullptr || next.row == first ||
        in_chain(*options, next.row))
      break;
    fallback_target &target = options->fallbacks[options->fallback_count];
    target.row = next.row;
    if (next.model != nullptr) {
      target.model.reset(strdup(next.model));
      if (target.model == nullptr) return outcome::out_of_memory;
    }
    options->fallback_count++;
    row = next.row;
  }
  return outcome::ok;
}

outcome read_attempt_options(json_object *request, const provider_entry *first,
                             const row_fallback *default_of,
                             attempt_options *options, request_error *refused)
{
  const outcome retries = read_retries(request, options, refused);
  if (retries != outcome::ok) return retries;
  json_object *list = nullptr;
  if (json_object_object_get_ex(request, "fallback", &list))
    return read_fallback_list(list, first, options, refused);
  return follow_defaults(first, default_of, options);
}

json_object *request_for_fallback(json_object *request,
                                  const fallback_target &target)
{
  json_object *copy = nullptr;
  if (json_object_deep_copy(request, &copy, nullptr) != 0) return nullptr;
  json_object_object_del(copy, "token");
  json_object_object_del(copy, "model");
  // The chain is followed from the first row's plan; read again for another
  // row, it would name that row as its own fallback.
  json_object_object_del(copy, "fallback");
  // Each value is made only once the one before is in, so a failure
  // leaves nothing unowned.
  if (!add_member(copy, "provider", json_object_new_string(target.row->name)) ||
      (target.model != nullptr &&
       !add_member(copy, "model",
                   json_object_new_string(target.model.get())))) {
    json_object_put(copy);
    return nullptr;
  }
  return copy;
}
