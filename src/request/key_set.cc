// Parsing of keys files and the lookup of a row's key. Everything here is
// plain data in, plain data out; reading the files and watching them for
// changes belongs to the daemon.
#include "request/key_set.h"

#include <cstring>
#include <string_view>

#include "common/heap_text.h"
#include "dialects/dialect.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text)
{
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Reason a line is refused, or null when it was taken into keys.
const char *take_line(std::string_view line, key_set *keys)
{
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return "expected ROW=VALUE";
  const std::string_view name = trimmed(line.substr(0, equals));
  const std::string_view value = trimmed(line.substr(equals + 1));
  const provider_entry *row = find_provider(name);
  if (row == nullptr) return "unknown provider";
  if (key_for_row(*keys, row) != nullptr) return "provider named twice";
  if (value.empty()) return "empty key";
  if (!is_header_safe_token(value.data(), value.size()))
    return "control character in key";
  owned_text key(copy_to_heap(value.data(), value.size()));
  if (key == nullptr) return "out of memory";
  set_row_key(keys, row, std::move(key), key_origin::keys_file);
  return nullptr;
}

}  // namespace

bool parse_keys_text(const char *text, size_t len, key_set *keys,
                     keys_text_error *error)
{
  key_set parsed;
  std::string_view rest(text, len);
  int line_number = 0;
  while (!rest.empty()) {
    line_number++;
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view content = trimmed(line);
    if (content.empty() || content.front() == '#') continue;
    if (const char *why = take_line(content, &parsed); why != nullptr) {
      *error = {.line = line_number, .why = why};
      return false;
    }
  }
  *keys = std::move(parsed);
  return true;
}

char *credential_text_key(const char *text, size_t len, bool *out_of_memory)
{
  *out_of_memory = false;
  if (len > 0 && text[len - 1] == '\n') len--;
  if (len > 0 && text[len - 1] == '\r') len--;
  if (len == 0 || !is_header_safe_token(text, len)) return nullptr;
  char *key = copy_to_heap(text, len);
  *out_of_memory = key == nullptr;
  return key;
}

void set_row_key(key_set *keys, const provider_entry *row, owned_text key,
                 key_origin origin)
{
  keys->keys[row->slot] = std::move(key);
  keys->origin[row->slot] = origin;
  keys->generation[row->slot] = row->generation;
}

static bool holds_key_of(const key_set &keys, const provider_entry *row)
{
  return row != nullptr && row->slot < ROW_SLOTS &&
         keys.keys[row->slot] != nullptr &&
         keys.generation[row->slot] == row->generation;
}

key_origin key_origin_of(const key_set &keys, const provider_entry *row)
{
  return holds_key_of(keys, row) ? keys.origin[row->slot] : key_origin::none;
}

const char *key_for_row(const key_set &keys, const provider_entry *row)
{
  return holds_key_of(keys, row) ? keys.keys[row->slot].get() : nullptr;
}

bool takes_daemon_key(request_class kind, const provider_entry *row)
{
  if (kind != request_class::relay_command) return true;
  // A command endpoint of the dialect's own takes the daemon's key.
  return dialect_of(row).command_url != nullptr;
}

bool attach_daemon_key(const key_set &keys, request_plan *plan, bool *used_key)
{
  *used_key = false;
  if (plan->token || !takes_daemon_key(plan->kind, plan->row)) return true;
  const char *key = key_for_row(keys, plan->row);
  if (key == nullptr) return true;
  const size_t len = strlen(key);
  plan->token.text.reset(copy_to_heap(key, len));
  if (!plan->token) return false;
  plan->token.len = len;
  *used_key = true;
  return true;
}
