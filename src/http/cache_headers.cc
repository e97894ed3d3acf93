// Cache-Control's request directives are a comma-separated list, names in
// any case, in one field or several.
#include "http/cache_headers.h"

#include <strings.h>

#include <string_view>

namespace {

// Seconds past this are as good as forever.
constexpr int64_t MAX_AGE_CEILING_S = int64_t{1} << 31;

// Returns a view into the caller's bytes, copying nothing, so the text must outlive it. Only
// spaces and tabs are cut; text made of nothing else comes back empty.
std::string_view trimmed(std::string_view text)
{
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// The sizes are compared first because a view has no terminating NUL: strncasecmp then stays
// within both texts, and "no-stored" can't match "no-store".
bool is_word(std::string_view text, std::string_view word)
{
  return text.size() == word.size() &&
         strncasecmp(text.data(), word.data(), word.size()) == 0;
}

// A delta-seconds value: digits only ("max-age" with anything else is
// ignored, as a cache ignores a directive it cannot read).
bool read_seconds(std::string_view text, int64_t *seconds)
{
  // One pair of quotes is taken off, so "60" in quotes reads as 60. The size check keeps a lone
  // quote from counting as both ends.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    text = text.substr(1, text.size() - 2);
  if (text.empty()) return false;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    // Accumulation stops at the ceiling so that a long number can't overflow, while later
    // characters are still checked as digits. For 99999999999 the value stops growing at
    // 9999999999 and the result is 2147483648.
    if (value < MAX_AGE_CEILING_S) value = value * 10 + (c - '0');
  }
  *seconds = value < MAX_AGE_CEILING_S ? value : MAX_AGE_CEILING_S;
  return true;
}

struct directives {
  bool max_age_given = false;
  // Meaningful only with max_age_given, since 0 is itself an age a client may ask for.
  int64_t max_age_s = 0;  // the least given
  bool no_cache = false;
  bool no_store = false;
};

// Adds to what earlier fields left in *read, so several fields count as one list. With
// "max-age=60, no-cache, max-age=30" the age ends as 30 and no_cache is set.
void read_directives(std::string_view value, directives *read)
{
  while (!value.empty()) {
    const size_t comma = value.find(',');
    const std::string_view directive = trimmed(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view{}
                                            : value.substr(comma + 1);
    const size_t equals = directive.find('=');
    // Without an equals sign the whole directive is the name. An argument after no-store or
    // no-cache is disregarded, but max-age needs one that reads as seconds.
    const std::string_view name = trimmed(directive.substr(0, equals));
    int64_t seconds = 0;
    if (is_word(name, "no-store")) {
      read->no_store = true;
    } else if (is_word(name, "no-cache")) {
      read->no_cache = true;
    } else if (is_word(name, "max-age") && equals != std::string_view::npos &&
               read_seconds(trimmed(directive.substr(equals + 1)), &seconds)) {
      if (!read->max_age_given || seconds < read->max_age_s)
        read->max_age_s = seconds;
      read->max_age_given = true;
    }
  }
}

}  // namespace

// Later steps override earlier ones: max-age turns the cache on, no-cache lowers the age to 0
// without touching *asked, x-velto-cache decides on or off, and no-store undoes it all.
// "max-age=60" alone gives on and 60000.
void read_cache_headers(const http_request &request, cache_ask *asked,
                        int64_t *max_age_ms)
{
  *asked = cache_ask::unsaid;
  *max_age_ms = -1;
  directives read;
  size_t offset = 0;
  http_field field;
  // The comparison is exact, so it relies on the reader handing out field names in lower case.
  while (http_next_field(request, &offset, &field))
    if (field.name == "cache-control") read_directives(field.value, &read);
  if (read.max_age_given) {
    *asked = cache_ask::on;
    *max_age_ms = read.max_age_s * 1000;
  }
  if (read.no_cache) *max_age_ms = 0;
  std::string_view said;
  if (http_field_value(request, "x-velto-cache", &said)) {
    said = trimmed(said);
    // Any other word leaves *asked as Cache-Control set it. An age already read stays in
    // *max_age_ms even when the word is "off".
    if (is_word(said, "on")) *asked = cache_ask::on;
    if (is_word(said, "off")) *asked = cache_ask::off;
  }
  if (read.no_store) {
    *asked = cache_ask::off;
    *max_age_ms = -1;
  }
}
