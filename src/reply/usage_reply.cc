// The usage reply, built with json-c: a small object a person's tools read.
#include "reply/usage_reply.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/json_helpers.h"
#include "usage/calendar.h"

static constexpr int32_t DEFAULT_DAYS = 30;

static const struct {
  const char *word;
  usage_grouping by;
} GROUPINGS[] = {
    {"exe", usage_grouping::exe},
    {"row", usage_grouping::row},
    {"model", usage_grouping::model},
    {"day", usage_grouping::day},
};

bool asks_for_usage(json_object *request)
{
  json_object *usage = nullptr;
  return json_object_object_get_ex(request, "usage", &usage) &&
         json_object_is_type(usage, json_type_boolean) &&
         json_object_get_boolean(usage);
}

outcome read_usage_query(json_object *request, int32_t today,
                         usage_query *query, request_error *error)
{
  query->first_day = today - DEFAULT_DAYS + 1;
  json_object *since = member(request, "since");
  if (since != nullptr &&
      (!json_object_is_type(since, json_type_string) ||
       !parse_since(json_object_get_string(since), today, &query->first_day)))
    return refuse(error,
                  "since must be a day (2026-12-01) or a number of days "
                  "(7d)");
  json_object *limits = member(request, "limits");
  query->with_limits = json_object_is_type(limits, json_type_boolean) &&
                       json_object_get_boolean(limits);
  json_object *by = member(request, "by");
  if (by == nullptr) return outcome::ok;
  if (json_object_is_type(by, json_type_string)) {
    for (const auto &grouping : GROUPINGS) {
      if (strcmp(json_object_get_string(by), grouping.word) == 0) {
        query->by = grouping.by;
        return outcome::ok;
      }
    }
  }
  return refuse(error, "by must be exe, row, model or day");
}

static json_object *new_count(uint64_t value)
{
  return json_object_new_int64(
      static_cast<int64_t>(value > INT64_MAX ? INT64_MAX : value));
}

// Dollars to eight decimals (a few tokens of the cheapest models cost less
// than a millionth), written without trailing zeros: 0.00015, 2.5.
static json_object *new_dollars(double value)
{
  char text[48];
  snprintf(text, sizeof text, "%.8f", value);
  char *end = text + strlen(text);
  while (end > text + 1 && end[-1] == '0' && end[-2] != '.') *--end = '\0';
  return json_object_new_double_s(value, text);
}

static json_object *new_day(int32_t day)
{
  char text[11];
  return format_day(day, text) ? json_object_new_string(text)
                               : json_object_new_null();
}

// Adds a member whose value may be JSON null (json-c's null is a null
// pointer, which add_member takes for a failure).
static bool add_nullable(json_object *object, const char *key,
                         json_object *value, bool is_null)
{
  if (is_null) return json_object_object_add(object, key, nullptr) == 0;
  return add_member(object, key, value);
}

static bool add_counts_members(json_object *line, const usage_counts &counts)
{
  // Unpriced requests have no cost: the priced ones' sum is shown, and
  // none at all when nothing was priced, never 0 for a cost unknown.
  const bool is_unknown =
      counts.unpriced > 0 && counts.unpriced >= counts.requests;
  return add_member(line, "requests", new_count(counts.requests)) &&
         add_member(line, "errors", new_count(counts.errors)) &&
         add_member(line, "limited", new_count(counts.limited)) &&
         add_member(line, "cache_hits", new_count(counts.cache_hits)) &&
         add_member(line, "input_tokens", new_count(counts.input_tokens)) &&
         add_member(line, "output_tokens", new_count(counts.output_tokens)) &&
         add_member(line, "cached_tokens", new_count(counts.cached_tokens)) &&
         add_nullable(line, "cost",
                      is_unknown ? nullptr : new_dollars(counts.cost),
                      is_unknown) &&
         add_member(line, "unpriced", new_count(counts.unpriced));
}

static json_object *price_object(const model_price &price)
{
  json_ptr object(json_object_new_object());
  if (object == nullptr ||
      !add_member(object.get(), "input", new_dollars(price.input)) ||
      !add_member(object.get(), "output", new_dollars(price.output)) ||
      !add_member(object.get(), "cached_input",
                  new_dollars(price.cached_input)) ||
      (price.taken[0] != '\0' &&
       !add_member(object.get(), "taken", json_object_new_string(price.taken))))
    return nullptr;
  return object.release();
}

static json_object *line_object(const usage_line &line,
                                const price_table &prices, usage_grouping by)
{
  json_ptr object(json_object_new_object());
  json_object *o = object.get();
  if (o == nullptr) return nullptr;
  bool named = true;
  switch (by) {
    case usage_grouping::exe:
      named = add_member(o, "exe", json_object_new_string(line.exe));
      break;
    case usage_grouping::row:
      named = add_member(o, "row", json_object_new_string(line.row));
      break;
    case usage_grouping::model: {
      named = add_member(o, "row", json_object_new_string(line.row)) &&
              add_member(o, "model", json_object_new_string(line.model));
      const model_price *price = find_price(prices, line.row, line.model);
      if (named && price != nullptr)
        named = add_member(o, "price", price_object(*price));
      break;
    }
    case usage_grouping::day:
      named = add_member(o, "day", new_day(line.day));
      break;
  }
  if (!named || !add_counts_members(o, line.counts)) return nullptr;
  return object.release();
}

// A limit's scope member: its text, or null for "every".
static bool add_scope(json_object *object, const char *key,
                      const std::string &text)
{
  return add_nullable(object, key, json_object_new_string(text.c_str()),
                      text.empty());
}

static json_object *limits_array(const std::vector<limit_use> &uses)
{
  json_ptr list(json_object_new_array());
  if (list == nullptr) return nullptr;
  for (const limit_use &use : uses) {
    json_ptr entry(json_object_new_object());
    const bool is_cost = strncmp(use.bound, "cost", 4) == 0;
    auto amount = [is_cost](double value) {
      return is_cost ? new_dollars(value)
                     : json_object_new_int64(static_cast<int64_t>(value));
    };
    if (entry == nullptr || !add_scope(entry.get(), "exe", use.rule->exe) ||
        !add_scope(entry.get(), "row", use.rule->row) ||
        !add_member(entry.get(), "bound", json_object_new_string(use.bound)) ||
        !add_member(entry.get(), "limit", amount(use.limit)) ||
        !add_member(entry.get(), "used", amount(use.used)) ||
        !add_member(entry.get(), "retry_after",
                    json_object_new_int64(
                        use.used >= use.limit ? use.retry_after_s : 0)) ||
        !append_element(list.get(), entry.release()))
      return nullptr;
  }
  return list.release();
}

static const char *grouping_word(usage_grouping by)
{
  for (const auto &grouping : GROUPINGS)
    if (grouping.by == by) return grouping.word;
  return "exe";
}

outcome build_usage_reply(const usage_ledger &ledger, const price_table &prices,
                          const std::vector<limit_use> *limits,
                          const usage_query &query, int32_t today,
                          sized_text *reply)
{
  usage_line *found = nullptr;
  size_t count = 0;
  if (!summarise_ledger(ledger, query.first_day, query.by, &found, &count))
    return outcome::out_of_memory;
  const owned_text lines_memory(reinterpret_cast<char *>(found));
  json_ptr lines(json_object_new_array());
  json_ptr total(json_object_new_object());
  if (lines == nullptr || total == nullptr) return outcome::out_of_memory;
  usage_counts sum;
  for (size_t i = 0; i < count; i++) {
    add_counts(&sum, found[i].counts);
    if (!append_element(lines.get(), line_object(found[i], prices, query.by)))
      return outcome::out_of_memory;
  }
  json_ptr usage(json_object_new_object());
  json_ptr wrapper(json_object_new_object());
  if (usage == nullptr || wrapper == nullptr ||
      !add_counts_members(total.get(), sum) ||
      !add_member(usage.get(), "since", new_day(query.first_day)) ||
      !add_member(usage.get(), "today", new_day(today)) ||
      !add_member(usage.get(), "by",
                  json_object_new_string(grouping_word(query.by))) ||
      !add_member(usage.get(), "lines", lines.release()) ||
      !add_member(usage.get(), "total", total.release()) ||
      (limits != nullptr &&
       !add_member(usage.get(), "limits", limits_array(*limits))) ||
      !add_member(wrapper.get(), "usage", usage.release()))
    return outcome::out_of_memory;
  reply->text.reset(
      json_text_to_heap(wrapper.get(), JSON_C_TO_STRING_PLAIN, &reply->len));
  return *reply ? outcome::ok : outcome::out_of_memory;
}
