// A recursive-descent reader that builds json-c values straight from the
// text. json-c's own tokener is not used: it lets single quotes, NaN, "1.",
// raw control characters and malformed UTF-8 through even in its strict
// mode, and it keeps no integer's text. Its lexical rules are
// json_lexer.h's, which the member scan shares. Depth is bounded, so the
// recursion is too.
#include "common/json_reader.h"

#include <charconv>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstring>

#include "common/byte_buffer.h"
#include "common/common_names.h"
#include "common/json_lexer.h"
#include "common/json_string_writer.h"

namespace {

struct reader {
  const char *at;
  const char *end;
  // Unescaped strings and number texts are put together here.
  byte_buffer scratch;
  const char *why = nullptr;
  bool out_of_memory = false;
};

// Keys up to this length are copied on the stack; longer ones to the heap.
constexpr size_t SHORT_KEY = 64;

}  // namespace

static bool refuse(reader *r, const char *why)
{
  if (r->why == nullptr) r->why = why;
  return false;
}

static bool ran_out(reader *r)
{
  r->out_of_memory = true;
  return refuse(r, "out of memory");
}

static void skip_space(reader *r) { r->at = json_space_end(r->at, r->end); }

static bool take(reader *r, char c)
{
  if (r->at >= r->end || *r->at != c) return false;
  r->at++;
  return true;
}

// The four hex digits after a "\u"; -1 when they are not there.
static long hex4(reader *r)
{
  const long code = json_hex4(r->at, r->end);
  if (code >= 0) r->at += 4;
  return code;
}

static bool is_high_surrogate(long code)
{
  return code >= 0xd800 && code <= 0xdbff;
}
static bool is_low_surrogate(long code)
{
  return code >= 0xdc00 && code <= 0xdfff;
}

// Reads the code point of a \u escape whose "\u" was taken: a pair of
// surrogate escapes gives one character, a lone surrogate U+FFFD.
static long escaped_code_point(reader *r)
{
  const long code = hex4(r);
  if (code < 0 || !is_high_surrogate(code))
    return is_low_surrogate(code) ? 0xfffd : code;
  if (r->end - r->at >= 6 && r->at[0] == '\\' && r->at[1] == 'u') {
    const char *pair_at = r->at;
    r->at += 2;
    const long low = hex4(r);
    if (low >= 0 && is_low_surrogate(low))
      return 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
    r->at = pair_at;  // not its pair: read as an escape of its own
  }
  return 0xfffd;
}

[[nodiscard]] static bool append_code_point(byte_buffer *out, long code)
{
  char bytes[4];
  size_t len = 0;
  const auto byte = [](long bits) { return static_cast<char>(bits); };
  if (code < 0x80) {
    bytes[len++] = byte(code);
  } else if (code < 0x800) {
    bytes[len++] = byte(0xc0 | (code >> 6));
    bytes[len++] = byte(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    bytes[len++] = byte(0xe0 | (code >> 12));
    bytes[len++] = byte(0x80 | ((code >> 6) & 0x3f));
    bytes[len++] = byte(0x80 | (code & 0x3f));
  } else {
    bytes[len++] = byte(0xf0 | (code >> 18));
    bytes[len++] = byte(0x80 | ((code >> 12) & 0x3f));
    bytes[len++] = byte(0x80 | ((code >> 6) & 0x3f));
    bytes[len++] = byte(0x80 | (code & 0x3f));
  }
  return out->append(bytes, len);
}

// Reads a string whose opening quote was taken. Its bytes are left in
// *text, *len: in the input itself when it has no escape, else in scratch.
static bool read_string(reader *r, const char **text, size_t *len)
{
  const char *start = r->at;
  r->at = json_plain_run_end(r->at, r->end);
  if (take(r, '"')) {
    *text = start;
    *len = static_cast<size_t>(r->at - 1 - start);
    return true;
  }
  r->scratch.truncate(0);
  if (!r->scratch.append(start, static_cast<size_t>(r->at - start)))
    return ran_out(r);
  while (take(r, '\\')) {
    if (r->at >= r->end) return refuse(r, "unfinished string");
    const char letter = *r->at++;
    bool appended = true;
    if (letter == 'u') {
      const long code = escaped_code_point(r);
      if (code < 0) return refuse(r, "invalid \\u escape");
      appended = append_code_point(&r->scratch, code);
    } else if (const char byte = json_escaped_byte(letter); byte != 0) {
      appended = r->scratch.append(&byte, 1);
    } else {
      return refuse(r, "invalid escape in a string");
    }
    const char *run = r->at;
    r->at = json_plain_run_end(r->at, r->end);
    if (!appended || !r->scratch.append(run, static_cast<size_t>(r->at - run)))
      return ran_out(r);
  }
  if (!take(r, '"'))
    return refuse(r, r->at >= r->end ? "unfinished string"
                                     : "control character or invalid UTF-8 "
                                       "in a string");
  *text = r->scratch.text();
  *len = r->scratch.size();
  return true;
}

// The value of an integer text, clamped as json-c clamps: beyond uint64 a
// positive one is UINT64_MAX, beyond int64 a negative one INT64_MIN. *exact
// is false when json-c would print the value otherwise than the text.
static json_object *new_integer(const char *text, size_t len, bool *exact)
{
  const char *end = text + len;
  int64_t value = 0;
  if (std::from_chars(text, end, value).ec == std::errc()) {
    // "-0" reads as 0, which prints without its sign.
    *exact = value != 0 || text[0] != '-';
    return json_object_new_int64(value);
  }
  *exact = false;
  if (text[0] == '-') return json_object_new_int64(INT64_MIN);
  uint64_t big = 0;
  if (std::from_chars(text, end, big).ec == std::errc()) *exact = true;
  return json_object_new_uint64(*exact ? big : UINT64_MAX);
}

// The value of a number text with a fraction or an exponent; one beyond
// double's range is infinite or zero, as strtod makes it.
static double double_value(const char *text, size_t len)
{
  double value = 0;
  if (std::from_chars(text, text + len, value).ec == std::errc()) return value;
  const char *e = static_cast<const char *>(memchr(text, 'e', len));
  if (e == nullptr) e = static_cast<const char *>(memchr(text, 'E', len));
  const bool tiny = e != nullptr && e[1] == '-';
  const double magnitude = tiny ? 0.0 : HUGE_VAL;
  return text[0] == '-' ? -magnitude : magnitude;
}

// Reads a number by RFC 8259's grammar and makes a value that serialises
// as exactly its text.
static bool read_number(reader *r, json_object **value)
{
  const char *start = r->at;
  bool is_integer = true;
  const char *stop = json_number_end(r->at, r->end, &is_integer);
  if (stop == nullptr) return refuse(r, "invalid number");
  r->at = stop;
  const auto len = static_cast<size_t>(r->at - start);
  // json-c wants the text NUL-terminated.
  r->scratch.truncate(0);
  if (!r->scratch.append(start, len)) return ran_out(r);
  const char *text = r->scratch.text();
  if (!is_integer) {
    *value = json_object_new_double_s(double_value(text, len), text);
    return *value != nullptr || ran_out(r);
  }
  bool exact = true;
  json_ptr made(new_integer(text, len, &exact));
  if (made == nullptr) return ran_out(r);
  if (!exact) {
    char *kept = strdup(text);
    if (kept == nullptr) return ran_out(r);
    json_object_set_serializer(made.get(), json_object_userdata_to_json_string,
                               kept, json_object_free_userdata);
  }
  *value = made.release();
  return true;
}

static bool take_word(reader *r, const char *word)
{
  const char *stop = json_word_end(r->at, r->end, word);
  if (stop == nullptr) return false;
  r->at = stop;
  return true;
}

static bool read_value(reader *r, int depth, json_object **value);

static bool read_array(reader *r, int depth, json_object **value)
{
  json_ptr array(json_object_new_array());
  if (array == nullptr) return ran_out(r);
  skip_space(r);
  if (!take(r, ']')) {
    do {
      json_object *element = nullptr;
      if (!read_value(r, depth + 1, &element)) return false;
      if (json_object_array_add(array.get(), element) != 0) {
        json_object_put(element);
        return ran_out(r);
      }
      skip_space(r);
    } while (take(r, ','));
    if (!take(r, ']')) return refuse(r, "',' or ']' expected");
  }
  *value = array.release();
  return true;
}

// Adds value under the key text[0..len), which json-c wants NUL-terminated
// (a key holding "\u0000" ends there, as with json-c's tokener). Takes value.
static bool add_member(reader *r, json_object *object, const char *text,
                       size_t len, json_object *value)
{
  if (const char *name = common_member_name(text, len); name != nullptr) {
    if (json_object_object_add_ex(object, name, value,
                                  JSON_C_OBJECT_KEY_IS_CONSTANT) != 0) {
      json_object_put(value);
      return ran_out(r);
    }
    return true;
  }
  char short_key[SHORT_KEY + 1];
  owned_text long_key;
  char *key = short_key;
  if (len > SHORT_KEY) {
    long_key.reset(static_cast<char *>(malloc(len + 1)));
    if (long_key == nullptr) {
      json_object_put(value);
      return ran_out(r);
    }
    key = long_key.get();
  }
  memcpy(key, text, len);
  key[len] = '\0';
  if (json_object_object_add(object, key, value) != 0) {
    json_object_put(value);
    return ran_out(r);
  }
  return true;
}

static bool read_object(reader *r, int depth, json_object **value)
{
  json_ptr object(json_object_new_object());
  if (object == nullptr) return ran_out(r);
  skip_space(r);
  if (!take(r, '}')) {
    do {
      skip_space(r);
      const char *key = nullptr;
      size_t key_len = 0;
      if (!take(r, '"')) return refuse(r, "a quoted member name expected");
      if (!read_string(r, &key, &key_len)) return false;
      // The value may be read into scratch too: the key moves out first.
      char short_key[SHORT_KEY];
      owned_text long_key;
      if (key == r->scratch.text()) {
        char *copy = short_key;
        if (key_len > SHORT_KEY) {
          long_key.reset(static_cast<char *>(malloc(key_len)));
          if (long_key == nullptr) return ran_out(r);
          copy = long_key.get();
        }
        memcpy(copy, key, key_len);
        key = copy;
      }
      skip_space(r);
      if (!take(r, ':')) return refuse(r, "':' expected");
      json_object *member = nullptr;
      if (!read_value(r, depth + 1, &member)) return false;
      if (!add_member(r, object.get(), key, key_len, member)) return false;
      skip_space(r);
    } while (take(r, ','));
    if (!take(r, '}')) return refuse(r, "',' or '}' expected");
  }
  *value = object.release();
  return true;
}

static bool read_value(reader *r, int depth, json_object **value)
{
  *value = nullptr;
  if (depth >= JSON_MAX_DEPTH) return refuse(r, "nesting too deep");
  skip_space(r);
  if (r->at >= r->end) return refuse(r, "unexpected end of the text");
  switch (*r->at) {
    case '{':
      r->at++;
      return read_object(r, depth, value);
    case '[':
      r->at++;
      return read_array(r, depth, value);
    case '"': {
      r->at++;
      const char *text = nullptr;
      size_t len = 0;
      if (!read_string(r, &text, &len)) return false;
      if (len > INT_MAX) return refuse(r, "string too long");
      *value = json_object_new_string_len(text, static_cast<int>(len));
      if (*value == nullptr) return ran_out(r);
      // Message text is most of a request: it is written out again by the
      // writer that steps over plain runs a block at a time.
      use_json_string_writer(*value);
      return true;
    }
    case 't':
      if (!take_word(r, "true")) break;
      *value = json_object_new_boolean(1);
      return *value != nullptr || ran_out(r);
    case 'f':
      if (!take_word(r, "false")) break;
      *value = json_object_new_boolean(0);
      return *value != nullptr || ran_out(r);
    case 'n':
      if (!take_word(r, "null")) break;
      return true;
    default:
      if (*r->at == '-' || json_is_digit(r->at, r->end))
        return read_number(r, value);
      break;
  }
  return refuse(r, "unexpected character");
}

outcome read_json(const char *text, size_t len, json_ptr *value,
                  const char **why)
{
  value->reset();
  reader r{text, text + len, {}, nullptr, false};
  json_object *read = nullptr;
  bool good = read_value(&r, 0, &read);
  json_ptr kept(read);
  if (good) {
    skip_space(&r);
    if (r.at != r.end) good = refuse(&r, "text after the JSON value");
  }
  if (why != nullptr) *why = r.why;
  if (!good)
    return r.out_of_memory ? outcome::out_of_memory : outcome::declined;
  *value = std::move(kept);
  return outcome::ok;
}

json_ptr read_json_value(const char *text, size_t len)
{
  json_ptr value;
  if (text == nullptr) return value;
  static_cast<void>(read_json(text, len, &value));
  return value;
}
