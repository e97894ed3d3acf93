// Masking secrets in the texts the daemon shows. Two passes over a text: the
// bytes themselves, then the JSON strings that hold an escape, decoded as a
// JSON reader would decode them (leniently: the text need not be JSON).
// Both edit in place, only ever shortening: an occurrence becomes the mask,
// every other byte stays as it was.
//
// Matching is plain: at each place that may begin the secret, compare until
// the first difference. A random key has no repeated prefix, so a text
// costs a few comparisons per byte however it was made.
#include "common/secret_mask.h"

#include <cstring>

#include "common/json_lexer.h"

namespace {

constexpr size_t MASK_LEN = 3;
static_assert(MASK_LEN < MIN_MASKED_SECRET_LEN,
              "a masked occurrence never lengthens the text");

// A text rewritten in place, front to back: source bytes before copied are
// in the result, which is written bytes long. A replacement only writes
// below the end of the occurrence it replaces, so what is still to be read
// is never overwritten.
struct rewrite {
  char *text;
  size_t copied = 0;
  size_t written = 0;
};

void replace_span(rewrite *r, size_t start, size_t end)
{
  memmove(r->text + r->written, r->text + r->copied, start - r->copied);
  r->written += start - r->copied;
  memcpy(r->text + r->written, SECRET_MASK, MASK_LEN);
  r->written += MASK_LEN;
  r->copied = end;
}

// Copies the rest and gives the result's length.
size_t finish_rewrite(rewrite *r, size_t len)
{
  memmove(r->text + r->written, r->text + r->copied, len - r->copied);
  return r->written + (len - r->copied);
}

// The four hex digits of a \u escape at at (end bounds them).
bool read_hex4(const char *at, const char *end, unsigned *value)
{
  const long code = json_hex4(at, end);
  if (code < 0) return false;
  *value = static_cast<unsigned>(code);
  return true;
}

// ---- where an escape begins and ends ----------------------------------------
//
// Read leniently, as a JSON string is: a backslash and the byte after it, or
// a \u escape with its four digits. floor is a unit boundary below which
// nothing is read (the bytes there may have been rewritten already).

// Whether the backslash at at begins an escape: an even run of backslashes
// comes before it.
bool begins_escape(const char *text, size_t floor, size_t at)
{
  size_t run = 0;
  while (at - run > floor && text[at - 1 - run] == '\\') run++;
  return run % 2 == 0;
}

// Bytes of the escape whose backslash is at at (alone at the very end: 1).
size_t escape_len(const char *text, size_t len, size_t at)
{
  unsigned code = 0;
  if (len - at >= 6 && text[at + 1] == 'u' &&
      read_hex4(text + at + 2, text + len, &code))
    return 6;
  return len - at >= 2 ? 2 : 1;
}

// The first byte of the escape that holds the byte at at, or at itself.
size_t unit_start(const char *text, size_t len, size_t floor, size_t at)
{
  for (size_t back = 1; back <= 5 && back <= at - floor; back++) {
    const size_t start = at - back;
    if (text[start] == '\\' && begins_escape(text, floor, start) &&
        start + escape_len(text, len, start) > at)
      return start;
  }
  return at;
}

// The end of the escape that holds the byte at at, or at + 1.
size_t unit_end(const char *text, size_t len, size_t floor, size_t at)
{
  const size_t start = unit_start(text, len, floor, at);
  if (start < at || (text[at] == '\\' && begins_escape(text, floor, at)))
    return start + escape_len(text, len, start);
  return at + 1;
}

// The secret as bytes. With whole_escapes, an occurrence that begins or ends
// inside an escape (a key right after a "\t", say) takes the whole escape
// with it, so a JSON text stays JSON and the key is hidden in plain text
// too; decoded text has no escapes to keep whole.
size_t mask_bytes(char *text, size_t len, const char *secret, size_t secret_len,
                  bool whole_escapes)
{
  rewrite r{text};
  size_t at = 0;
  while (len - at >= secret_len) {
    const void *found = memmem(text + at, len - at, secret, secret_len);
    if (found == nullptr) break;
    const auto start =
        static_cast<size_t>(static_cast<const char *>(found) - text);
    size_t end = start + secret_len;
    if (whole_escapes) {
      end = unit_end(text, len, at, end - 1);
      replace_span(&r, unit_start(text, len, at, start), end);
    } else {
      replace_span(&r, start, end);
    }
    at = end;
  }
  return finish_rewrite(&r, len);
}

// ---- decoding a JSON string's text ----------------------------------------

// The decoded bytes of a string, one source unit (a byte, or an escape) at
// a time; each unit decodes to 1 to 4 bytes and is at least as long as
// they are.
struct decoder {
  const char *at;   // the next unit
  const char *end;  // the string's end (its closing quote, or the text's)
  unsigned char unit[4] = {};
  size_t unit_len = 0;
  size_t unit_next = 0;
};

size_t put_utf8(unsigned code, unsigned char *out)
{
  if (code < 0x80) {
    out[0] = static_cast<unsigned char>(code);
    return 1;
  }
  if (code < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | code >> 6);
    out[1] = static_cast<unsigned char>(0x80 | (code & 0x3F));
    return 2;
  }
  if (code < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | code >> 12);
    out[1] = static_cast<unsigned char>(0x80 | (code >> 6 & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (code & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | code >> 18);
  out[1] = static_cast<unsigned char>(0x80 | (code >> 12 & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | (code >> 6 & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (code & 0x3F));
  return 4;
}

// A \u escape at d->at (past its backslash and 'u' lies the number): a
// surrogate pair is one character, a lone surrogate reads as U+FFFD, as
// the reader makes it.
void load_unicode_escape(decoder *d, unsigned code)
{
  d->at += 6;
  unsigned low = 0;
  if (code >= 0xD800 && code <= 0xDBFF && d->end - d->at >= 6 &&
      d->at[0] == '\\' && d->at[1] == 'u' &&
      read_hex4(d->at + 2, d->end, &low) && low >= 0xDC00 && low <= 0xDFFF) {
    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    d->at += 6;
  } else if (code >= 0xD800 && code <= 0xDFFF) {
    code = 0xFFFD;
  }
  d->unit_len = put_utf8(code, d->unit);
}

// The character a backslash and letter stand for; any other escaped
// character stands for itself.
char named_escape(char letter)
{
  const char byte = json_escaped_byte(letter);
  return byte != 0 ? byte : letter;
}

void load_unit(decoder *d)
{
  d->unit_next = 0;
  d->unit_len = 1;
  const char c = d->at[0];
  if (c != '\\' || d->end - d->at < 2) {
    d->unit[0] = static_cast<unsigned char>(c);
    d->at++;
    return;
  }
  const char escaped = d->at[1];
  unsigned code = 0;
  if (escaped == 'u' && read_hex4(d->at + 2, d->end, &code)) {
    load_unicode_escape(d, code);
    return;
  }
  d->unit[0] = static_cast<unsigned char>(named_escape(escaped));
  d->at += 2;
}

bool next_byte(decoder *d, unsigned char *byte)
{
  if (d->unit_next == d->unit_len) {
    if (d->at >= d->end) return false;
    load_unit(d);
  }
  *byte = d->unit[d->unit_next++];
  return true;
}

// Where the string starting at start ends: its closing quote, or the end of
// the text. *has_escape tells whether a backslash is in it.
size_t string_end(const char *text, size_t len, size_t start, bool *has_escape)
{
  *has_escape = false;
  size_t at = start;
  bool knows_quote = false;
  size_t quote_at = len;
  while (at < len) {
    // The next quote is looked for again only once an escape hid it.
    if (!knows_quote || quote_at < at) {
      const auto *quote =
          static_cast<const char *>(memchr(text + at, '"', len - at));
      quote_at = quote != nullptr ? static_cast<size_t>(quote - text) : len;
      knows_quote = true;
    }
    const auto *backslash =
        static_cast<const char *>(memchr(text + at, '\\', quote_at - at));
    if (backslash == nullptr) return quote_at;
    *has_escape = true;
    // An escape hides what follows it, a quote included.
    at = static_cast<size_t>(backslash - text) + 2;
  }
  return len;
}

// Where byte is first found in text[at..end), or end.
size_t find_byte(const char *text, size_t at, size_t end, char byte)
{
  const void *found = memchr(text + at, byte, end - at);
  return found != nullptr
             ? static_cast<size_t>(static_cast<const char *>(found) - text)
             : end;
}

// Every occurrence of the secret in the decoded string [start, end).
void mask_in_string(rewrite *r, size_t start, size_t end, const char *secret,
                    size_t secret_len)
{
  const char *text = r->text;
  // Only an escape or the secret's first byte can begin it; each of the two
  // is looked for again once passed.
  size_t next_escape = find_byte(text, start, end, '\\');
  size_t next_first = find_byte(text, start, end, secret[0]);
  size_t at = start;
  while (at < end) {
    if (next_escape < at) next_escape = find_byte(text, at, end, '\\');
    if (next_first < at) next_first = find_byte(text, at, end, secret[0]);
    at = next_escape < next_first ? next_escape : next_first;
    if (at >= end) break;
    // The usual cases, cheaply told: a plain first byte that a plain byte
    // other than the secret's second follows, or a two-byte escape of
    // another character than the secret's first, begins nothing.
    if (at + 1 < end && text[at] != '\\' && text[at + 1] != '\\' &&
        text[at + 1] != secret[1]) {
      at++;
      continue;
    }
    if (at + 1 < end && text[at] == '\\' && text[at + 1] != 'u' &&
        named_escape(text[at + 1]) != secret[0]) {
      at += 2;
      continue;
    }
    decoder d{text + at, text + end};
    size_t matched = 0;
    unsigned char byte = 0;
    while (matched < secret_len && next_byte(&d, &byte) &&
           byte == static_cast<unsigned char>(secret[matched]))
      matched++;
    if (matched == secret_len) {
      const auto span_end = static_cast<size_t>(d.at - text);
      replace_span(r, at, span_end);
      at = span_end;
      continue;
    }
    decoder one{text + at, text + end};
    load_unit(&one);
    at = static_cast<size_t>(one.at - text);
  }
}

// The secret in the decoded text of each JSON string holding an escape (one
// without is the bytes the first pass searched).
size_t mask_in_strings(char *text, size_t len, const char *secret,
                       size_t secret_len)
{
  if (memchr(text, '\\', len) == nullptr) return len;
  rewrite r{text};
  size_t at = 0;
  while (at < len) {
    const auto *quote =
        static_cast<const char *>(memchr(text + at, '"', len - at));
    if (quote == nullptr) break;
    const auto start = static_cast<size_t>(quote - text) + 1;
    bool has_escape = false;
    const size_t end = string_end(text, len, start, &has_escape);
    if (has_escape) mask_in_string(&r, start, end, secret, secret_len);
    at = end + 1;
  }
  return finish_rewrite(&r, len);
}

// The longest end of text[0..len) that is the start of the secret, shorter
// than the whole of it.
size_t secret_start_at_end(const char *text, size_t len, const char *secret,
                           size_t secret_len)
{
  const size_t longest = len < secret_len - 1 ? len : secret_len - 1;
  for (size_t at = len - longest; at < len; at++)
    if (text[at] == secret[0] && memcmp(text + at, secret, len - at) == 0)
      return len - at;
  return 0;
}

}  // namespace

void mask_secret(char *text, size_t *len, const char *secret, size_t secret_len)
{
  if (text == nullptr || secret == nullptr ||
      secret_len < MIN_MASKED_SECRET_LEN)
    return;
  size_t result = mask_bytes(text, *len, secret, secret_len, true);
  result = mask_in_strings(text, result, secret, secret_len);
  // The terminator a text had moves with its end.
  if (result < *len) text[result] = '\0';
  *len = result;
}

bool mask_piece(piecewise_mask *mask, const char *piece, size_t len,
                masked_piece_handler on_text, void *user)
{
  if (mask->secret == nullptr || mask->secret_len < MIN_MASKED_SECRET_LEN)
    return len == 0 || on_text(user, piece, len);
  if (!mask->held.append(piece, len)) return false;
  char *text = mask->held.data();
  const size_t masked = mask_bytes(text, mask->held.size(), mask->secret,
                                   mask->secret_len, false);
  const size_t held =
      secret_start_at_end(text, masked, mask->secret, mask->secret_len);
  if (masked > held && !on_text(user, text, masked - held)) return false;
  memmove(text, text + masked - held, held);
  mask->held.truncate(held);
  return true;
}

bool flush_masked_pieces(piecewise_mask *mask, masked_piece_handler on_text,
                         void *user)
{
  const bool sent =
      mask->held.empty() || on_text(user, mask->held.text(), mask->held.size());
  mask->held.clear();
  return sent;
}
