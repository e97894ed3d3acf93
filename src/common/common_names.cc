// The common member names, found through a small hash table that the
// compiler builds.
#include "common/common_names.h"

#include <array>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view NAMES[] = {
    // What a chat request carries, in both dialects.
    "provider", "token", "model", "messages", "role", "content", "name",
    "stream", "stream_options", "include_usage", "temperature", "top_p",
    "max_tokens", "max_completion_tokens", "stop", "tools", "tool_choice",
    "tool_calls", "tool_call_id", "function", "arguments", "parameters",
    "description", "type", "text", "image_url", "url", "system", "input",
    "retries", "fallback", "list_models", "command",
    // What an answer carries.
    "id", "object", "created", "choices", "index", "message", "delta",
    "finish_reason", "stop_reason", "usage", "prompt_tokens",
    "completion_tokens", "total_tokens", "input_tokens", "output_tokens",
    "error", "data"};

constexpr size_t SLOTS = 128;

constexpr size_t slot_of(std::string_view name)
{
  const auto first = static_cast<unsigned char>(name.front());
  const auto last = static_cast<unsigned char>(name.back());
  return (name.size() * 31 + first * 7 + last) % SLOTS;
}

// Open addressing: a name goes to the first free slot from its own.
constexpr std::array<std::string_view, SLOTS> build_table()
{
  std::array<std::string_view, SLOTS> table{};
  for (std::string_view name : NAMES) {
    size_t slot = slot_of(name);
    while (!table[slot].empty()) slot = (slot + 1) % SLOTS;
    table[slot] = name;
  }
  return table;
}

constexpr std::array<std::string_view, SLOTS> TABLE = build_table();

}  // namespace

const char *common_member_name(const char *text, size_t len)
{
  if (len == 0) return nullptr;
  const std::string_view wanted(text, len);
  for (size_t slot = slot_of(wanted); !TABLE[slot].empty();
       slot = (slot + 1) % SLOTS) {
    if (TABLE[slot] == wanted) return TABLE[slot].data();
  }
  return nullptr;
}
