// Joining surrogate halves split between two events' JSON texts. The texts
// are only scanned for their strings here, not judged: a text that is no
// JSON is left as it is, and the event reader refuses it as before.
#include "stream/split_surrogates.h"

#include <cstring>

namespace {

// Halves noted in one text; a text with more keeps the rest apart.
constexpr size_t MAX_HALVES = 16;
// "\uXXXX"
constexpr size_t ESCAPE_LEN = 6;

// An escaped half at the end or the start of a string value.
struct half {
  size_t key_at;  // the member's name in the text, without its quotes
  size_t key_len;
  size_t escape_at;  // where the half's "\u" is
};

struct halves {
  half first[MAX_HALVES];  // values that end in a first half
  size_t first_count = 0;
  half second[MAX_HALVES];  // values that begin with a second half
  size_t second_count = 0;
};

}  // namespace

static int hex_value(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 unit of the escape at text[at] (text is end bytes long), or -1
// when no "\uXXXX" starts there.
static long escaped_unit(const char *text, size_t end, size_t at)
{
  if (end - at < ESCAPE_LEN || text[at] != '\\' || text[at + 1] != 'u')
    return -1;
  long unit = 0;
  for (size_t i = 2; i < ESCAPE_LEN; i++) {
    const int digit = hex_value(text[at + i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

static bool is_first_half(long unit)
{
  return unit >= 0xd800 && unit <= 0xdbff;
}

static bool is_second_half(long unit)
{
  return unit >= 0xdc00 && unit <= 0xdfff;
}

static bool is_space(char c)
{
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The offset of the quote that ends the string whose contents start at
// open, or len when the text ends first; *last_escape is where its last
// escape starts (len when it has none).
static size_t string_end(const char *text, size_t len, size_t open,
                         size_t *last_escape)
{
  *last_escape = len;
  size_t at = open;
  while (at < len && text[at] != '"') {
    if (text[at] == '\\') {
      *last_escape = at;
      at += 2;
    } else {
      at++;
    }
  }
  return at < len ? at : len;
}

// Notes a string value [open, close) of the member key when it ends in a
// first half or begins with a second. A first half at the very end, or a
// second at the very start, has no partner inside its string.
static void note_value(const char *text, size_t open, size_t close,
                       size_t last_escape, const half &key, halves *found)
{
  if (close - open >= ESCAPE_LEN && last_escape == close - ESCAPE_LEN &&
      is_first_half(escaped_unit(text, close, last_escape)) &&
      found->first_count < MAX_HALVES)
    found->first[found->first_count++] = {key.key_at, key.key_len, last_escape};
  if (is_second_half(escaped_unit(text, close, open)) &&
      found->second_count < MAX_HALVES)
    found->second[found->second_count++] = {key.key_at, key.key_len, open};
}

// Every string value of the text that ends or begins with a half, in the
// order they come.
static void scan(const char *text, size_t len, halves *found)
{
  half key = {0, 0, 0};
  bool has_key = false;
  bool after_colon = false;  // the last token was a member's ':'
  for (size_t i = 0; i < len; i++) {
    if (text[i] == ':') {
      after_colon = true;
      continue;
    }
    if (is_space(text[i])) continue;
    if (text[i] != '"') {
      after_colon = false;
      continue;
    }
    const size_t open = i + 1;
    size_t last_escape = len;
    const size_t close = string_end(text, len, open, &last_escape);
    if (close == len) return;  // cut short: no JSON, nothing to join
    if (after_colon && has_key)
      note_value(text, open, close, last_escape, key, found);
    after_colon = false;
    size_t after = close + 1;
    while (after < len && is_space(text[after])) after++;
    if (after < len && text[after] == ':') {
      key = {open, close - open, 0};
      has_key = true;
    }
    i = close;
  }
}

bool ends_in_first_half(const char *text, size_t len)
{
  halves found;
  scan(text, len, &found);
  return found.first_count > 0;
}

static bool same_member(const char *held, const half &first, const char *next,
                        const half &second)
{
  return first.key_len == second.key_len &&
         memcmp(held + first.key_at, next + second.key_at, first.key_len) == 0;
}

outcome join_split_surrogates(byte_buffer *held, const char *next,
                              size_t next_len, byte_buffer *next_out,
                              bool *moved)
{
  *moved = false;
  const char *held_text = held->text();
  halves in_held;
  scan(held_text, held->size(), &in_held);
  if (in_held.first_count == 0) return outcome::ok;
  halves in_next;
  scan(next, next_len, &in_next);

  // Each first half takes the first unused second half of its member.
  size_t partner[MAX_HALVES];
  bool is_taken[MAX_HALVES] = {};
  size_t pairs = 0;
  for (size_t f = 0; f < in_held.first_count; f++) {
    partner[f] = MAX_HALVES;
    for (size_t s = 0; s < in_next.second_count; s++) {
      if (is_taken[s] ||
          !same_member(held_text, in_held.first[f], next, in_next.second[s]))
        continue;
      partner[f] = s;
      is_taken[s] = true;
      pairs++;
      break;
    }
  }
  if (pairs == 0) return outcome::ok;

  // The held text with each partner's escape after its first half.
  byte_buffer joined;
  size_t from = 0;
  bool good = true;
  for (size_t f = 0; f < in_held.first_count && good; f++) {
    if (partner[f] == MAX_HALVES) continue;
    const size_t cut = in_held.first[f].escape_at + ESCAPE_LEN;
    good =
        joined.append(held_text + from, cut - from) &&
        joined.append(next + in_next.second[partner[f]].escape_at, ESCAPE_LEN);
    from = cut;
  }
  good = good && joined.append(held_text + from, held->size() - from);

  // The next text without the halves that moved.
  next_out->reuse();
  from = 0;
  for (size_t s = 0; s < in_next.second_count && good; s++) {
    if (!is_taken[s]) continue;
    const size_t at = in_next.second[s].escape_at;
    good = next_out->append(next + from, at - from);
    from = at + ESCAPE_LEN;
  }
  good = good && next_out->append(next + from, next_len - from);
  if (!good) return outcome::out_of_memory;

  held->reuse();
  if (!held->append(joined.text(), joined.size()))
    return outcome::out_of_memory;
  *moved = true;
  return outcome::ok;
}
