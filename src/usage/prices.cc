// The price table's reader (toml++) and lookup.
#include "usage/prices.h"

#include <fnmatch.h>
#include <toml++/toml.h>

#include <cstdio>
#include <cstring>

// Reads model prices from TOML, finds the price that fits a model and turns token counts into
// dollars. read_price_text checks the whole text through read_model and read_amount before it
// merges anything, so a bad text leaves the table as it was, and a later text overrides an earlier
// one model by model. find_price returns a pointer into the table's entries, which must not be
// used after the table changes.
static std::string line_words(const toml::source_region &where,
                              const std::string &what)
{
  return "line " + std::to_string(where.begin.line) + ": " + what;
}

// A price member: a number, not negative. *present false when absent.
static bool read_amount(const toml::table &model, const char *key,
                        double *amount, bool *present, std::string *why)
{
  const toml::node *node = model.get(key);
  *present = node != nullptr;
  // Absence is no error here: amount keeps its value, and the caller decides through present
  // whether the member was required.
  if (node == nullptr) return true;
  const std::optional<double> value = node->value<double>();
  // !(x >= 0) also catches NaN, and the upper bound catches infinity.
  if (!value || !(*value >= 0) || *value > 1e9) {
    *why = line_words(node->source(), std::string(key) +
                                          " must be a number of dollars per "
                                          "million tokens, not negative");
    return false;
  }
  *amount = *value;
  return true;
}

static bool read_model(const std::string &row, const std::string &model,
                       const toml::node &node, price_entry *entry,
                       std::string *why)
{
  const toml::table *fields = node.as_table();
  const std::string name = row + "." + model;
  if (fields == nullptr) {
    *why = line_words(node.source(), name + " must be a table");
    return false;
  }
  entry->row = row;
  entry->model = model;
  model_price &price = entry->price;
  bool has_input = false;
  bool has_output = false;
  bool has_cached = false;
  if (!read_amount(*fields, "input", &price.input, &has_input, why) ||
      !read_amount(*fields, "output", &price.output, &has_output, why) ||
      !read_amount(*fields, "cached_input", &price.cached_input, &has_cached,
                   why))
    return false;
  if (!has_input || !has_output) {
    *why = line_words(node.source(), name + " needs input and output");
    return false;
  }
  // With no cached price given, cached tokens cost as much as other input: input 3 makes
  // cached_input 3.
  if (!has_cached) price.cached_input = price.input;
  // A second pass over the members, so that a misspelt one is an error instead of being ignored.
  for (const auto &[key, value] : *fields) {
    if (key == "input" || key == "output" || key == "cached_input") continue;
    if (key == "taken" && value.is_date()) {
      const toml::date day = *value.value<toml::date>();
      // The remainders hold the fields to four, two and two digits, so the text is always 10
      // characters and its NUL.
      snprintf(price.taken, sizeof price.taken, "%04u-%02u-%02u",
               static_cast<unsigned>(day.year) % 10000u,
               static_cast<unsigned>(day.month) % 100u,
               static_cast<unsigned>(day.day) % 100u);
      continue;
    }
    *why = line_words(
        value.source(),
        key == "taken" ? std::string("taken must be a date (2025-12-01)")
                       : name + ": unknown member " + std::string(key.str()));
    return false;
  }
  return true;
}

bool read_price_text(std::string_view text, price_table *table,
                     std::string *why)
{
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    *why = line_words(parsed.error().source(),
                      std::string(parsed.error().description()));
    return false;
  }
  std::vector<price_entry> read;
  for (const auto &[row, models] : parsed.table()) {
    const toml::table *by_model = models.as_table();
    if (by_model == nullptr) {
      *why = line_words(models.source(),
                        std::string(row.str()) + " must be a table of models");
      return false;
    }
    for (const auto &[model, fields] : *by_model) {
      price_entry entry;
      if (!read_model(std::string(row.str()), std::string(model.str()), fields,
                      &entry, why))
        return false;
      read.push_back(std::move(entry));
    }
  }
  for (price_entry &entry : read) {
    bool replaced = false;
    for (price_entry &old : table->entries) {
      if (old.row == entry.row && old.model == entry.model) {
        // Copied, not moved, because the loop goes on and may compare entry again.
        old = entry;
        replaced = true;
      }
    }
    if (!replaced) table->entries.push_back(std::move(entry));
  }
  return true;
}

// Characters of pattern besides its stars: the more, the closer the match.
static size_t literal_length(const std::string &pattern)
{
  size_t len = 0;
  // Adds 1 for each character that is not a star, so "ab-*" gives 3; a question mark or bracket
  // counts like a letter.
  for (const char c : pattern) len += c != '*';
  return len;
}

const model_price *find_price(const price_table &table, const char *row,
                              const char *model)
{
  const model_price *best = nullptr;
  size_t best_len = 0;
  for (const price_entry &entry : table.entries) {
    if (entry.row != row) continue;
    // An exact name wins at once, even over a pattern matched earlier in the loop.
    if (entry.model == model) return &entry.price;
    // Only a name with a star is treated as a pattern; one with just a question mark or brackets
    // has to match exactly.
    if (entry.model.find('*') == std::string::npos ||
        fnmatch(entry.model.c_str(), model, 0) != 0)
      continue;
    const size_t len = literal_length(entry.model);
    // For model "big-1", "big-*" with length 4 beats "*" with length 0. The null test lets "*" be
    // chosen at all, and the strict comparison leaves a tie to the earlier entry.
    if (best == nullptr || len > best_len) {
      best = &entry.price;
      best_len = len;
    }
  }
  return best;
}

double cost_of(const model_price &price, uint64_t input, uint64_t output,
               uint64_t cached, bool cached_apart)
{
  // Unless cached_apart is set, input includes the cached tokens, which must not be paid for
  // twice. With input 1000, cached 400, output 100 and prices 3, 0.3 and 15, the sum is 600 * 3 +
  // 400 * 0.3 + 100 * 15 = 3420, or 0.00342 dollars; with cached_apart all 1000 are charged at 3,
  // giving 0.00462.
  if (!cached_apart) {
    // Keeps the unsigned subtraction from wrapping when more cached than input tokens are
    // reported.
    if (cached > input) cached = input;
    input -= cached;
  }
  return (static_cast<double>(input) * price.input +
          static_cast<double>(cached) * price.cached_input +
          static_cast<double>(output) * price.output) /
         1e6;
}
