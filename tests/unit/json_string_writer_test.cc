// The string writer against json-c's own: the same text for every byte, at
// every offset around the sixteen-byte steps, under every flag that changes
// how a string is written, alone and inside containers.
#include "common/json_string_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/json_reader.h"
#include "common/owned.h"

namespace {

constexpr int FLAG_SETS[] = {
    JSON_C_TO_STRING_PLAIN,
    JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE,
    JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_SPACED,
};

std::string text_of(json_object *value, int flags)
{
  size_t len = 0;
  const char *text = json_object_to_json_string_length(value, flags, &len);
  return text != nullptr ? std::string(text, len) : std::string("(failed)");
}

// Writes bytes through json-c's writer and through ours; they must agree.
void expect_same_text(const std::string &bytes)
{
  const json_ptr plain(
      json_object_new_string_len(bytes.data(), static_cast<int>(bytes.size())));
  const json_ptr ours(
      json_object_new_string_len(bytes.data(), static_cast<int>(bytes.size())));
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(ours, nullptr);
  use_json_string_writer(ours.get());
  for (int flags : FLAG_SETS)
    EXPECT_EQ(text_of(ours.get(), flags), text_of(plain.get(), flags))
        << "flags " << flags;
}

TEST(JsonStringWriterTest, WritesEveryByteAsJsonCDoes)
{
  for (int byte = 0; byte < 256; byte++) {
    for (size_t before : {0, 1, 15, 16, 17, 31, 32}) {
      SCOPED_TRACE("byte " + std::to_string(byte) + " after " +
                   std::to_string(before));
      const std::string bytes = std::string(before, 'a') +
                                static_cast<char>(byte) + std::string(17, 'z');
      expect_same_text(bytes);
      expect_same_text(bytes.substr(0, before + 1));
    }
  }
}

TEST(JsonStringWriterTest, WritesMixedTextAsJsonCDoes)
{
  expect_same_text("");
  // Escapes next to each other, in runs longer than a block, among UTF-8.
  std::mt19937 random(20261216);
  const std::string alphabet =
      std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f\0 aZ", 16) + "\xc3\xa9\xff";
  for (int round = 0; round < 500; round++) {
    std::string bytes;
    const size_t len = random() % 40;
    for (size_t i = 0; i < len; i++)
      bytes += random() % 3 == 0 ? alphabet[random() % alphabet.size()] : 'q';
    SCOPED_TRACE(round);
    expect_same_text(bytes);
  }
}

// Strings the reader makes are written by this writer, wherever they sit.
TEST(JsonStringWriterTest, ReadTextWritesAsJsonCWritesIt)
{
  const std::string text =
      R"({"messages":[{"role":"user","content":"a \/ b\n\"c\" \u00e9\u0001 )"
      R"(https://x/y"}],"k\/ey":["\t", "", "plain text longer than a block of sixteen"]})";
  const json_ptr read = read_json_value(text.data(), text.size());
  ASSERT_NE(read, nullptr);
  json_object *copy = nullptr;
  // A deep copy's strings are json-c's own again: the reference text.
  ASSERT_EQ(json_object_deep_copy(read.get(), &copy, nullptr), 0);
  const json_ptr reference(copy);
  for (int flags : FLAG_SETS)
    EXPECT_EQ(text_of(read.get(), flags), text_of(reference.get(), flags));
}

}  // namespace
