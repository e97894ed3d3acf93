#include "support/frame_mutator.h"

#include <cstddef>
#include <iterator>
#include <string_view>

#include "wire/frames.h"

namespace {

constexpr const char *PROVIDERS[] = {
    "velto",   "cerebras", "gemini",     "groq",       "anthropic",
    "mistral", "openai",   "openrouter", "perplexity", "together",
    "x",       "ollama",   "mlx",        "OpenAI",     "nope"};

constexpr const char *KEYS[] = {"provider",    "token",   "model", "messages",
                                "list_models", "command", "stream"};

// Values of every JSON type, and the texts that strain a parser or a header.
constexpr std::string_view VALUES[] = {
    "null",
    "true",
    "false",
    "0",
    "-1",
    "1e999",
    "-0.0",
    "1.5e308",
    "12345678901234567890",
    R"("")",
    R"("x")",
    R"("false")",
    R"("\u0000")",
    R"("a\u0000b")",
    R"("\ud800")",
    R"("\udc00\ud800")",
    R"("k\r\nX: 1")",
    R"("\u00e9\u4e2d\ud83d\ude00")",
    "[]",
    R"([1,"a",null])",
    "{}",
    R"({"a":{"b":[]}})",
    R"([{"role":"user","content":"hi"}])",
    R"([{"role":"system","content":"s"},{"content":5},{"role":null},7])"};

// Raw bytes that are never valid UTF-8 (or are NULs) where they land.
constexpr std::string_view BAD_BYTES[] = {
    std::string_view("\x80", 1),
    std::string_view("\xc0\xaf", 2),
    std::string_view("\xff", 1),
    std::string_view("\xed\xa0\x80", 3),
    std::string_view("\xf4\x90\x80\x80", 4),
    std::string_view("\xe2\x82", 2),
    std::string_view("\0", 1),
    std::string_view("\0\0\0\0", 4)};

template <typename T, size_t N>
const T &pick(seeded_random *random, const T (&items)[N])
{
  return items[random->below(N)];
}

std::string quoted(std::string_view text)
{
  return "\"" + std::string(text) + "\"";
}

std::string random_messages(seeded_random *random)
{
  std::string messages = "[";
  const uint64_t count = random->below(4);
  for (uint64_t i = 0; i < count; i++) {
    if (i > 0) messages += ",";
    if (random->one_in(4)) {
      messages += pick(random, VALUES);
      continue;
    }
    messages += R"({"role":)";
    messages += random->one_in(3)
                    ? std::string(pick(random, VALUES))
                    : quoted(random->one_in(2) ? "user" : "system");
    messages += R"(,"content":)";
    messages += random->one_in(3) ? std::string(pick(random, VALUES))
                                  : quoted("hello there");
    messages += "}";
  }
  return messages + "]";
}

// A request the daemon would serve: a chat, a command or a model list for a
// random provider.
std::string base_request(seeded_random *random)
{
  std::string request = "{";
  auto add = [&request](const std::string &key, const std::string &value) {
    if (request.size() > 1) request += ",";
    request += quoted(key) + ":" + value;
  };
  if (!random->one_in(5)) add("provider", quoted(pick(random, PROVIDERS)));
  if (!random->one_in(3)) add("token", quoted("tok-fuzz"));
  if (random->one_in(2)) add("model", quoted("m-1"));
  switch (random->below(4)) {
    case 0:
      add("list_models", "true");
      break;
    case 1:
      add("command", quoted("status"));
      break;
    default:
      add("messages", random_messages(random));
      break;
  }
  if (random->one_in(4)) add("stream", random->one_in(2) ? "true" : "false");
  if (random->one_in(4)) add("temperature", "0.5");
  return request + "}";
}

// A base request whose key key holds value.
std::string request_with(seeded_random *random, const char *key,
                         std::string_view value)
{
  std::string request = base_request(random);
  request.pop_back();
  if (request.size() > 1) request += ",";
  // A repeated key: json-c keeps the last one, so this value counts.
  return request + quoted(key) + ":" + std::string(value) + "}";
}

std::string nested(seeded_random *random)
{
  const size_t depth = 1 + random->below(4000);
  const bool arrays = random->one_in(2);
  std::string inner;
  for (size_t i = 0; i < depth; i++) inner += arrays ? "[" : "{\"a\":";
  inner += "1";
  for (size_t i = 0; i < depth; i++) inner += arrays ? "]" : "}";
  const char *key = random->one_in(2) ? "messages" : pick(random, KEYS);
  return request_with(random, key, inner);
}

std::string length_header(uint32_t length)
{
  return encode_frame_header(length);
}

mutated_frame whole(const char *mutation, const std::string &payload)
{
  return {mutation, encode_request_frame(payload), send_style::read_reply};
}

// A frame whose announced length is not what follows; an announcement past
// the bytes sent must meet end of file (or be held open) to end.
mutated_frame wrong_length(seeded_random *random, const std::string &payload)
{
  static constexpr uint32_t EDGES[] = {0x00A00000, 0x00A00001, 0x80000000,
                                       0xFFFFFFFF, 0x7FFFFFFF, 0x01000000};
  const bool is_edge = random->one_in(2);
  const auto announced =
      is_edge ? pick(random, EDGES)
              : static_cast<uint32_t>(random->below(payload.size() * 2 + 2));
  mutated_frame frame{is_edge ? "HugeLength" : "WrongLength",
                      length_header(announced) + payload,
                      send_style::read_reply};
  if (announced > payload.size())
    frame.style =
        random->one_in(4) ? send_style::hold_open : send_style::half_close;
  return frame;
}

}  // namespace

uint64_t seeded_random::next()
{
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

mutated_frame next_mutated_frame(seeded_random *random)
{
  std::string payload = base_request(random);
  mutated_frame frame;
  switch (random->below(12)) {
    case 0:
      frame = whole("Unchanged", payload);
      break;
    case 1: {
      const uint64_t flips = 1 + random->below(8);
      for (uint64_t i = 0; i < flips; i++)
        payload[random->below(payload.size())] ^=
            static_cast<char>(1u << random->below(8));
      frame = whole("ByteFlip", payload);
      break;
    }
    case 2:
      frame =
          whole("Truncated", payload.substr(0, random->below(payload.size())));
      break;
    case 3: {
      // Announced whole, sent in part.
      const std::string header =
          length_header(static_cast<uint32_t>(payload.size()));
      const std::string all = header + payload;
      frame = {
          "CutShort", all.substr(0, random->below(all.size())),
          random->one_in(4) ? send_style::hold_open : send_style::half_close};
      break;
    }
    case 4:
      frame = wrong_length(random, payload);
      break;
    case 5:
      frame = whole("DeepNesting", nested(random));
      break;
    case 6: {
      // Raw bad bytes inside a string, or anywhere.
      const std::string_view bad = pick(random, BAD_BYTES);
      const size_t quote = payload.find('"', 1 + random->below(payload.size()));
      const size_t at = quote != std::string::npos && random->one_in(2)
                            ? quote + 1
                            : random->below(payload.size());
      payload.insert(at, bad);
      frame = whole("BadBytes", payload);
      break;
    }
    case 7:
    case 8:
      frame = whole("WrongType", request_with(random, pick(random, KEYS),
                                              pick(random, VALUES)));
      break;
    case 9: {
      std::string bytes(random->below(64), '\0');
      for (char &c : bytes) c = static_cast<char>(random->next());
      frame = whole("RandomBytes", bytes);
      break;
    }
    case 10:
      frame = whole("Empty", "");
      break;
    default: {
      // A long model is a large body to translate and relay; a long token a
      // long header line, kept within what HTTP servers take. Past that, a
      // request on an HTTP/2 connection already in use gets no answer and the
      // daemon has no transfer timeout yet: the client would wait forever.
      const bool is_model = random->one_in(2);
      const std::string text(1 + random->below(is_model ? 200000 : 6000), 'a');
      frame = whole(
          "LongValue",
          request_with(random, is_model ? "model" : "token", quoted(text)));
      break;
    }
  }
  // Any complete frame may also be sent and abandoned, or half-closed.
  if (frame.style == send_style::read_reply) {
    if (random->one_in(10))
      frame.style = send_style::hang_up;
    else if (random->one_in(10))
      frame.style = send_style::half_close;
  }
  return frame;
}
