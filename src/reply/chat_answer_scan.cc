// The one-pass scan of a chat-completions answer. It may refuse more than
// the strict reader (a refusal only costs the whole-tree path) but must
// never take a text that reader refuses: its rules are the reader's, RFC
// 8259 with the same nesting limit and the same UTF-8 test.
#include "reply/chat_answer_scan.h"

#include <cstring>
#include <iterator>

#include "common/json_reader.h"
#include "common/json_scan.h"
#include "common/utf8.h"

namespace {

struct scanner {
  const char *at;
  const char *end;
};

// A member name an object is searched for, and where its value goes.
struct wanted_member {
  const char *name;
  json_span *span;
  // The scan of this member's value when it is the container the reply
  // looks into (null: the value is only noted).
  bool (*scan_inside)(scanner *, int, void *spans);
};

}  // namespace

static void skip_space(scanner *s)
{
  while (s->at < s->end &&
         (*s->at == ' ' || *s->at == '\t' || *s->at == '\n' || *s->at == '\r'))
    s->at++;
}

static bool take(scanner *s, char c)
{
  if (s->at >= s->end || *s->at != c) return false;
  s->at++;
  return true;
}

static bool is_hex(char c)
{
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// An escape at s->at: a backslash and one of the letters JSON names, or
// "u" and four hex digits.
static bool skip_escape(scanner *s)
{
  if (s->end - s->at < 2) return false;
  const char letter = s->at[1];
  if (letter == 'u') {
    if (s->end - s->at < 6 || !is_hex(s->at[2]) || !is_hex(s->at[3]) ||
        !is_hex(s->at[4]) || !is_hex(s->at[5]))
      return false;
    s->at += 6;
    return true;
  }
  if (letter == '\0' || strchr("\"\\/bfnrt", letter) == nullptr) return false;
  s->at += 2;
  return true;
}

// A string whose opening quote was taken, up to its closing quote. *escaped
// tells whether it held an escape. Runs of plain ASCII are stepped over
// sixteen bytes at a time.
static bool skip_string(scanner *s, bool *escaped)
{
  *escaped = false;
  while (s->at < s->end) {
    if (static_cast<size_t>(s->end - s->at) >= JSON_SCAN_BLOCK &&
        json_scan_is_plain_ascii(s->at)) {
      s->at += JSON_SCAN_BLOCK;
      continue;
    }
    // A block that is not all plain is read byte by byte before the next
    // block test.
    const char *block_end =
        static_cast<size_t>(s->end - s->at) > JSON_SCAN_BLOCK
            ? s->at + JSON_SCAN_BLOCK
            : s->end;
    while (s->at < block_end) {
      const auto byte = static_cast<unsigned char>(*s->at);
      if (byte == '"') {
        s->at++;
        return true;
      }
      if (byte < 0x20) return false;
      if (byte == '\\') {
        *escaped = true;
        if (!skip_escape(s)) return false;
      } else if (byte < 0x80) {
        s->at++;
      } else {
        const size_t len =
            utf8_char_len(reinterpret_cast<const unsigned char *>(s->at),
                          static_cast<size_t>(s->end - s->at));
        if (len == 0) return false;
        s->at += len;
      }
    }
  }
  return false;
}

static bool take_digits(scanner *s)
{
  const char *start = s->at;
  while (s->at < s->end && *s->at >= '0' && *s->at <= '9') s->at++;
  return s->at > start;
}

static bool skip_number(scanner *s)
{
  take(s, '-');
  if (!take(s, '0') && !take_digits(s)) return false;
  if (take(s, '.') && !take_digits(s)) return false;
  if (take(s, 'e') || take(s, 'E')) {
    if (!take(s, '+')) take(s, '-');
    if (!take_digits(s)) return false;
  }
  return true;
}

static bool take_word(scanner *s, const char *word)
{
  const size_t len = strlen(word);
  if (static_cast<size_t>(s->end - s->at) < len ||
      memcmp(s->at, word, len) != 0)
    return false;
  s->at += len;
  return true;
}

static bool skip_value(scanner *s, int depth);

// The members of an object whose '{' was taken. A member named in wanted
// has its value's span noted (and is scanned inside when it says so); any
// other member is only checked. Named twice, or named with an escape, the
// object is left to the whole-tree path.
static bool scan_object(scanner *s, int depth, const wanted_member *wanted,
                        size_t wanted_count, void *spans)
{
  skip_space(s);
  if (take(s, '}')) return true;
  do {
    skip_space(s);
    if (!take(s, '"')) return false;
    const char *key = s->at;
    bool escaped = false;
    if (!skip_string(s, &escaped)) return false;
    const auto key_len = static_cast<size_t>(s->at - 1 - key);
    if (escaped && wanted_count > 0) return false;
    skip_space(s);
    if (!take(s, ':')) return false;
    skip_space(s);
    const wanted_member *match = nullptr;
    // A key read without escapes holds no NUL, so it matches a name when
    // the name ends right after its bytes.
    for (size_t i = 0; i < wanted_count; i++)
      if (strncmp(wanted[i].name, key, key_len) == 0 &&
          wanted[i].name[key_len] == '\0')
        match = &wanted[i];
    const char *value = s->at;
    if (match == nullptr) {
      if (!skip_value(s, depth + 1)) return false;
    } else {
      if (match->span->at != nullptr) return false;
      const bool scanned = match->scan_inside != nullptr
                               ? match->scan_inside(s, depth + 1, spans)
                               : skip_value(s, depth + 1);
      if (!scanned) return false;
      match->span->at = value;
      match->span->len = static_cast<size_t>(s->at - value);
    }
    skip_space(s);
  } while (take(s, ','));
  return take(s, '}');
}

static bool skip_array(scanner *s, int depth)
{
  skip_space(s);
  if (take(s, ']')) return true;
  do {
    if (!skip_value(s, depth + 1)) return false;
    skip_space(s);
  } while (take(s, ','));
  return take(s, ']');
}

static bool skip_value(scanner *s, int depth)
{
  if (depth >= JSON_MAX_DEPTH) return false;
  skip_space(s);
  if (s->at >= s->end) return false;
  bool escaped = false;
  switch (*s->at) {
    case '{':
      s->at++;
      return scan_object(s, depth, nullptr, 0, nullptr);
    case '[':
      s->at++;
      return skip_array(s, depth);
    case '"':
      s->at++;
      return skip_string(s, &escaped);
    case 't':
      return take_word(s, "true");
    case 'f':
      return take_word(s, "false");
    case 'n':
      return take_word(s, "null");
    default:
      return skip_number(s);
  }
}

// A value that must be an object scanned for wanted members.
static bool scan_wanted_object(scanner *s, int depth,
                               const wanted_member *wanted, size_t count,
                               void *spans)
{
  if (depth >= JSON_MAX_DEPTH) return false;
  skip_space(s);
  if (!take(s, '{')) return false;
  return scan_object(s, depth, wanted, count, spans);
}

// Nothing is wanted from an object that is not one: such a value is only
// checked, as member lookups in it find nothing.
static bool scan_object_or_skip(scanner *s, int depth,
                                const wanted_member *wanted, size_t count,
                                void *spans)
{
  if (s->at < s->end && *s->at == '{')
    return scan_wanted_object(s, depth, wanted, count, spans);
  return skip_value(s, depth);
}

static bool scan_details(scanner *s, int depth, void *context)
{
  auto *spans = static_cast<chat_answer_spans *>(context);
  const wanted_member wanted[] = {
      {"cached_tokens", &spans->cached_tokens, nullptr},
  };
  return scan_object_or_skip(s, depth, wanted, std::size(wanted), spans);
}

static bool scan_usage(scanner *s, int depth, void *context)
{
  auto *spans = static_cast<chat_answer_spans *>(context);
  const wanted_member wanted[] = {
      {"prompt_tokens", &spans->prompt_tokens, nullptr},
      {"completion_tokens", &spans->completion_tokens, nullptr},
      {"prompt_tokens_details", &spans->prompt_tokens_details, scan_details},
  };
  return scan_object_or_skip(s, depth, wanted, std::size(wanted), spans);
}

static bool scan_message(scanner *s, int depth, void *context)
{
  auto *spans = static_cast<chat_answer_spans *>(context);
  const wanted_member wanted[] = {
      {"content", &spans->content, nullptr},
      {"refusal", &spans->refusal, nullptr},
      {"function_call", &spans->function_call, nullptr},
      {"tool_calls", &spans->tool_calls, nullptr},
  };
  return scan_wanted_object(s, depth, wanted, std::size(wanted), spans);
}

// choices: an array whose first element is the choice the reply shows; the
// others are only checked.
static bool scan_choices(scanner *s, int depth, void *context)
{
  auto *spans = static_cast<chat_answer_spans *>(context);
  if (depth >= JSON_MAX_DEPTH || !take(s, '[')) return false;
  skip_space(s);
  const wanted_member wanted[] = {
      {"message", &spans->message, scan_message},
      {"finish_reason", &spans->finish_reason, nullptr},
  };
  if (!scan_wanted_object(s, depth + 1, wanted, std::size(wanted), spans))
    return false;
  skip_space(s);
  while (take(s, ',')) {
    if (!skip_value(s, depth + 1)) return false;
    skip_space(s);
  }
  return take(s, ']');
}

static char first_byte(const json_span &span)
{
  return span.at != nullptr ? span.at[0] : '\0';
}

// What the reply reads from values other than strings and counts: an error
// to show, tool calls to rewrite, content in parts or of another type.
static bool needs_whole_tree(const chat_answer_spans &spans)
{
  const char content = first_byte(spans.content);
  return (spans.error.at != nullptr && first_byte(spans.error) != 'n') ||
         first_byte(spans.tool_calls) == '[' ||
         first_byte(spans.function_call) == '{' ||
         (content != '\0' && content != '"' && content != 'n');
}

bool scan_chat_answer(const char *text, size_t len, chat_answer_spans *spans)
{
  *spans = {};
  scanner s{text, text + len};
  const wanted_member wanted[] = {
      {"error", &spans->error, nullptr},
      {"choices", &spans->choices, scan_choices},
      {"usage", &spans->usage, scan_usage},
  };
  if (!scan_wanted_object(&s, 0, wanted, std::size(wanted), spans))
    return false;
  skip_space(&s);
  return s.at == s.end && spans->message.at != nullptr &&
         !needs_whole_tree(*spans);
}

// ---- the messages form ------------------------------------------------------

// A span that holds exactly the JSON string text (quotes included).
static bool span_is(const json_span &span, const char *text)
{
  const size_t len = strlen(text);
  return span.len == len && memcmp(span.at, text, len) == 0;
}

// One content block: its type and text are noted; a text block's text joins
// the list, a tool call leaves the answer to the whole tree.
static bool scan_block(scanner *s, int depth, messages_answer_spans *spans)
{
  json_span type, text;
  const wanted_member wanted[] = {
      {"type", &type, nullptr},
      {"text", &text, nullptr},
  };
  if (s->at < s->end && *s->at != '{') return skip_value(s, depth);
  if (!scan_wanted_object(s, depth, wanted, std::size(wanted), spans))
    return false;
  // A type written with an escape might still read "text" or "tool_use".
  if (first_byte(type) != '"' || memchr(type.at, '\\', type.len) != nullptr)
    return first_byte(type) != '"';
  if (span_is(type, "\"tool_use\"")) return false;
  if (!span_is(type, "\"text\"")) return true;
  if (text.at == nullptr) return true;
  if (spans->text_count == SCANNED_TEXT_BLOCKS) return false;
  spans->texts[spans->text_count++] = text;
  return true;
}

static bool scan_blocks(scanner *s, int depth, void *context)
{
  auto *spans = static_cast<messages_answer_spans *>(context);
  if (depth >= JSON_MAX_DEPTH || !take(s, '[')) return false;
  skip_space(s);
  if (take(s, ']')) return true;
  do {
    skip_space(s);
    if (depth + 1 >= JSON_MAX_DEPTH || !scan_block(s, depth + 1, spans))
      return false;
    skip_space(s);
  } while (take(s, ','));
  return take(s, ']');
}

static bool scan_messages_usage(scanner *s, int depth, void *context)
{
  auto *spans = static_cast<messages_answer_spans *>(context);
  const wanted_member wanted[] = {
      {"input_tokens", &spans->input_tokens, nullptr},
      {"output_tokens", &spans->output_tokens, nullptr},
      {"cache_read_input_tokens", &spans->cache_read, nullptr},
      {"cache_creation_input_tokens", &spans->cache_creation, nullptr},
  };
  return scan_object_or_skip(s, depth, wanted, std::size(wanted), spans);
}

bool scan_messages_answer(const char *text, size_t len,
                          messages_answer_spans *spans)
{
  *spans = {};
  scanner s{text, text + len};
  const wanted_member wanted[] = {
      {"error", &spans->error, nullptr},
      {"content", &spans->content, scan_blocks},
      {"stop_reason", &spans->stop_reason, nullptr},
      {"usage", &spans->usage, scan_messages_usage},
  };
  if (!scan_wanted_object(&s, 0, wanted, std::size(wanted), spans))
    return false;
  skip_space(&s);
  return s.at == s.end && spans->content.at != nullptr &&
         (spans->error.at == nullptr || first_byte(spans->error) == 'n');
}
