// The member scan: the reader's lexer (json_lexer.h) and nesting limit,
// without building values.
#include "common/json_member_scan.h"

#include <json-c/json.h>

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>

#include "common/json_lexer.h"
#include "common/json_reader.h"

// Walks a JSON text once with a single forward-moving cursor and records where wanted values lie,
// copying nothing. scan_members and json_scan_value call each other, passing depth + 1 down, and a
// wanted member can hand its value to a callback that goes on with the same cursor. A false result
// ends the scan but leaves the cursor and any spans already noted as they were, so spans count
// only once the whole scan has succeeded and json_scan_is_at_end agrees. read_json_span then
// builds a value from a span, which points into the scanned text, so that text must outlive it.
static void skip_space(json_scanner *s)
{
  s->at = json_space_end(s->at, s->end);
}

static bool take(json_scanner *s, char c)
{
  if (s->at >= s->end || *s->at != c) return false;
  s->at++;
  return true;
}

// Moves s to stop, the end of a token a lexer rule found (null: none).
static bool step_to(json_scanner *s, const char *stop)
{
  if (stop == nullptr) return false;
  s->at = stop;
  return true;
}

// The members of an object whose '{' was taken.
static bool scan_members(json_scanner *s, int depth,
                         const json_wanted_member *wanted, size_t count,
                         void *spans)
{
  skip_space(s);
  if (take(s, '}')) return true;
  do {
    skip_space(s);
    if (!take(s, '"')) return false;
    const char *key = s->at;
    bool escaped = false;
    if (!step_to(s, json_string_end(s->at, s->end, &escaped))) return false;
    // s->at is already past the closing quote, hence the 1: for "id" it stands 3 bytes after key,
    // giving length 2.
    const auto key_len = static_cast<size_t>(s->at - 1 - key);
    if (escaped && count > 0) return false;
    skip_space(s);
    if (!take(s, ':')) return false;
    skip_space(s);
    const json_wanted_member *match = nullptr;
    // A key read without escapes holds no NUL, so it matches a name when
    // the name ends right after its bytes.
    for (size_t i = 0; i < count; i++)
      if (strncmp(wanted[i].name, key, key_len) == 0 &&
          wanted[i].name[key_len] == '\0')
        match = &wanted[i];
    const char *value = s->at;
    if (match == nullptr) {
      if (!json_scan_value(s, depth + 1)) return false;
    } else {
      // A span already set means a repeated name, or spans not cleared before the scan; both are
      // refused.
      if (match->span->at != nullptr) return false;
      const bool scanned = match->scan_inside != nullptr
                               ? match->scan_inside(s, depth + 1, spans)
                               : json_scan_value(s, depth + 1);
      if (!scanned) return false;
      // Noted only after the value scanned well, and before the space after it is skipped, so the
      // span ends at the value's last byte.
      match->span->at = value;
      match->span->len = static_cast<size_t>(s->at - value);
    }
    skip_space(s);
  } while (take(s, ','));
  return take(s, '}');
}

static bool skip_array(json_scanner *s, int depth)
{
  skip_space(s);
  if (take(s, ']')) return true;
  do {
    if (!json_scan_value(s, depth + 1)) return false;
    skip_space(s);
  } while (take(s, ','));
  return take(s, ']');
}

bool json_scan_value(json_scanner *s, int depth)
{
  // Scalars count too: an empty array at depth 31 passes, but one holding a number puts it at
  // depth 32 and fails.
  if (depth >= JSON_MAX_DEPTH) return false;
  skip_space(s);
  if (s->at >= s->end) return false;
  bool ignored = false;
  switch (*s->at) {
    case '{':
      s->at++;
      return scan_members(s, depth, nullptr, 0, nullptr);
    case '[':
      s->at++;
      return skip_array(s, depth);
    case '"':
      return step_to(s, json_string_end(s->at + 1, s->end, &ignored));
    case 't':
      return step_to(s, json_word_end(s->at, s->end, "true"));
    case 'f':
      return step_to(s, json_word_end(s->at, s->end, "false"));
    case 'n':
      return step_to(s, json_word_end(s->at, s->end, "null"));
    default:
      return step_to(s, json_number_end(s->at, s->end, &ignored));
  }
}

bool json_scan_object(json_scanner *s, int depth,
                      const json_wanted_member *wanted, size_t count,
                      void *spans)
{
  if (depth >= JSON_MAX_DEPTH) return false;
  skip_space(s);
  if (!take(s, '{')) return false;
  return scan_members(s, depth, wanted, count, spans);
}

bool json_scan_object_or_value(json_scanner *s, int depth,
                               const json_wanted_member *wanted, size_t count,
                               void *spans)
{
  // Skips no space first: s must stand on the value's first byte, as scan_members leaves it, or an
  // object is checked without its members being noted.
  if (s->at < s->end && *s->at == '{')
    return json_scan_object(s, depth, wanted, count, spans);
  return json_scan_value(s, depth);
}

bool json_scan_first_element(json_scanner *s, int depth,
                             bool (*first)(json_scanner *, int, void *),
                             void *spans)
{
  if (depth >= JSON_MAX_DEPTH || !take(s, '[')) return false;
  skip_space(s);
  // There is no early return for an empty array: first is then called on the ']' and decides.
  if (!first(s, depth + 1, spans)) return false;
  skip_space(s);
  while (take(s, ',')) {
    if (!json_scan_value(s, depth + 1)) return false;
    skip_space(s);
  }
  return take(s, ']');
}

bool json_scan_elements(json_scanner *s, int depth,
                        bool (*each)(json_scanner *, int, void *), void *spans)
{
  if (depth >= JSON_MAX_DEPTH || !take(s, '[')) return false;
  skip_space(s);
  if (take(s, ']')) return true;
  do {
    skip_space(s);
    // Every element gets the same spans, so an element callback that notes members must clear or
    // change them between elements.
    if (!each(s, depth + 1, spans)) return false;
    skip_space(s);
  } while (take(s, ','));
  return take(s, ']');
}

bool json_scan_is_at_end(json_scanner *s)
{
  skip_space(s);
  return s->at == s->end;
}

bool json_span_is(const json_span &span, const char *text)
{
  const size_t len = strlen(text);
  // The raw text is compared, so a string spelled with escapes does not match its plain spelling.
  return span.len == len && memcmp(span.at, text, len) == 0;
}

outcome read_json_span(const json_span &span, json_ptr *value)
{
  value->reset();
  if (span.at == nullptr) return outcome::ok;
  // A string without an escape is the bytes between its quotes: the scan
  // checked them as the reader does (well-formed UTF-8, no control byte).
  if (span.at[0] == '"' && span.len - 2 <= INT_MAX &&
      memchr(span.at, '\\', span.len) == nullptr) {
    // For "abc" the span is 5 bytes long and the string takes 3, from just after the quote.
    value->reset(json_object_new_string_len(span.at + 1,
                                            static_cast<int>(span.len - 2)));
    return *value != nullptr ? outcome::ok : outcome::out_of_memory;
  }
  // An integer that fits in 64 bits is an int64 value, as the reader makes
  // it; "-0" keeps its text there, so it is left to the reader.
  int64_t integer = 0;
  const char *end = span.at + span.len;
  const auto [stop, error] = std::from_chars(span.at, end, integer);
  // The whole span must be used up: 1.5 stops at the point and 9223372036854775808 is out of
  // range, so both go to the reader, as do words and containers.
  if (error == std::errc() && stop == end &&
      (integer != 0 || span.at[0] != '-')) {
    value->reset(json_object_new_int64(integer));
    return *value != nullptr ? outcome::ok : outcome::out_of_memory;
  }
  // Depth starts again at 0 here, which cannot refuse a value the scan already held to the limit
  // deeper down.
  return read_json(span.at, span.len, value);
}
