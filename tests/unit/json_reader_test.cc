// The reader of outside JSON text: exactly RFC 8259 (each row is checked
// against the independent validator of tests/support too), numbers that
// keep their text, strings decoded as json-c's tokener decodes them.
#include "common/json_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "common/common_names.h"
#include "support/strict_json.h"

namespace {

// Puts JSON text through read_json or its shorter form read_json_value and examines the outcome
// with json-c's own accessors and writer. Acceptance, nesting depth, numbers, strings and member
// names each have a table or a built text, and the last test looks up common member names
// directly. This helper gives a value's compact text, copied at once because json-c keeps the
// returned buffer inside the value.
std::string plain_text(json_object *value)
{
  size_t len = 0;
  const char *text =
      json_object_to_json_string_length(value, JSON_C_TO_STRING_PLAIN, &len);
  return std::string(text, len);
}

TEST(JsonReaderTest, TakesRfc8259AndNothingMore)
{
  struct text_case {
    const char *name;
    // Held as std::string because two rows contain a NUL. Those are built with explicit lengths, 3
    // and 7, since a bare literal would be cut at that byte.
    std::string text;
    bool accepted;
  };
  const text_case cases[] = {
      {"Object", R"( {"a":[1,-0.5e+3,true,false,null,"x"],"b":{}} )", true},
      {"BareNumber", "1", true},
      {"BareString", R"("text")", true},
      {"Utf8", "[\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\"]", true},
      {"LoneSurrogateEscape", R"(["\ud83d","\ude00"])", true},
      {"WhitespaceAround", " \t\r\n{}\n", true},
      {"SingleQuotedKey", "{'list_models':true}", false},
      {"SingleQuotedString", "['a']", false},
      {"BlockComment", "[/*c*/1]", false},
      {"LineComment", "[1]// c", false},
      {"TrailingCommaInArray", "[1,]", false},
      {"TrailingCommaInObject", R"({"a":1,})", false},
      {"NaN", R"({"a":NaN})", false},
      {"Infinity", "[Infinity]", false},
      {"MinusInfinity", "[-Infinity]", false},
      {"LeadingZero", "[01]", false},
      {"TrailingDot", "[1.]", false},
      {"LeadingDot", "[.5]", false},
      {"PlusSign", "[+1]", false},
      {"EmptyExponent", "[1e]", false},
      {"Hex", "[0x10]", false},
      {"LoneMinus", "[-]", false},
      {"TextAfterValue", R"({"a":1} junk)", false},
      {"SecondValue", "{}{}", false},
      {"NulAfterValue", std::string("{}\0", 3), false},
      {"RawTabInString", "[\"a\tb\"]", false},
      {"RawNulInString", std::string("[\"a\0b\"]", 7), false},
      {"UnknownEscape", R"(["\x"])", false},
      {"ShortUnicodeEscape", R"(["\u00zz"])", false},
      {"CapitalisedLiteral", "[True]", false},
      {"VerticalTab", "\v[1]", false},
      {"FormFeed", "\f[1]", false},
      {"Empty", "", false},
      {"OnlySpace", " ", false},
      {"UnfinishedObject", R"({"a":)", false},
      {"UnfinishedString", R"(["abc)", false},
      {"MissingColon", R"({"a" 1})", false},
      {"MissingComma", "[1 2]", false},
      {"UnquotedKey", "{a:1}", false},
      {"OverlongSlash", "[\"\xc0\xaf\"]", false},
      {"CesuSurrogatePair", "[\"\xed\xa0\xbd\xed\xb8\x80\"]", false},
      {"PastU10FFFF", "[\"\xf4\x90\x80\x80\"]", false},
      {"StrayByte", "[\"\xff\"]", false},
      {"CutCharacter", "[\"\xe2\x82\"]", false},
      {"Utf8OutsideString", "[1,\xc3\xa9]", false},
  };
  for (const text_case &c : cases) {
    SCOPED_TRACE(c.name);
    json_ptr value;
    const char *why = nullptr;
    const outcome read = read_json(c.text.data(), c.text.size(), &value, &why);
    EXPECT_EQ(read == outcome::ok, c.accepted) << (why ? why : "");
    // The second validator sees the same bytes, so a row with a wrong expectation fails against
    // both instead of quietly blessing the reader.
    EXPECT_EQ(is_strict_json(c.text.data(), c.text.size()), c.accepted);
    if (!c.accepted) {
      // Bad text has to be declined, which is distinct from other failures, and must leave a
      // reason and no partial value.
      EXPECT_EQ(read, outcome::declined);
      EXPECT_NE(why, nullptr);
      EXPECT_EQ(value, nullptr);
    }
  }
}

TEST(JsonReaderTest, NestsAsDeepAsJsonCsTokener)
{
  // A value inside 32 containers is refused, an empty 32nd container not.
  const auto arrays = [](int depth) {
    // The innermost array is empty, so arrays(32) has 32 containers and no value inside the last
    // one.
    return std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']');
  };
  const auto objects = [](int depth) {
    std::string text;
    // An object cannot be left open around nothing, so the innermost one holds 1. That puts a
    // value at one level more than arrays of the same depth, which is why objects(32) is refused
    // and arrays(32) is not.
    for (int i = 0; i < depth; i++) text += R"({"a":)";
    return text + "1" + std::string(static_cast<size_t>(depth), '}');
  };
  // The last row is far past the limit and must end in an ordinary refusal, however many brackets
  // follow.
  for (const auto &[text, accepted] :
       {std::pair{arrays(32), true}, std::pair{arrays(33), false},
        std::pair{objects(31), true}, std::pair{objects(32), false},
        std::pair{arrays(100000), false}}) {
    json_ptr value;
    // The failure message gives the text's size instead of the text, which can run to 200000
    // bytes; a size of 66 means arrays(33).
    EXPECT_EQ(read_json(text.data(), text.size(), &value) == outcome::ok,
              accepted)
        << text.size();
  }
}

TEST(JsonReaderTest, LiteralNullIsAValueOfItsOwn)
{
  json_ptr value;
  // json-c represents a JSON null by a null pointer, so only the outcome tells this success from a
  // refusal.
  EXPECT_EQ(read_json(" null ", 6, &value), outcome::ok);
  EXPECT_EQ(value, nullptr);
  // Without an outcome, null from read_json_value can mean a literal null or no value at all;
  // callers that care have to use read_json.
  EXPECT_EQ(read_json_value("null", 4), nullptr);
  EXPECT_EQ(read_json_value(nullptr, 0), nullptr);
}

// Whatever a number's size or form, serialising it again gives its text;
// its value is json-c's, clamped beyond 64 bits.
TEST(JsonReaderTest, NumbersKeepTheirText)
{
  struct number_case {
    const char *text;
    // The spelling decides, not the value: a fraction or an exponent makes a double, so 1E+2 is
    // one although it equals 100.
    json_type type;
    // 18446744073709551615 fits an unsigned 64-bit integer but is still clamped to INT64_MAX here.
    // 1.5e400 overflows a double and clamps too, while -1e-400 underflows to 0.
    int64_t as_int64;
  };
  const number_case cases[] = {
      {"123456789012345678901234567890", json_type_int, INT64_MAX},
      {"-123456789012345678901234567890", json_type_int, INT64_MIN},
      {"18446744073709551615", json_type_int, INT64_MAX},
      {"18446744073709551616", json_type_int, INT64_MAX},
      {"9223372036854775807", json_type_int, INT64_MAX},
      {"-9223372036854775808", json_type_int, INT64_MIN},
      {"-0", json_type_int, 0},
      {"42", json_type_int, 42},
      {"0.1234567890123456789012345", json_type_double, 0},
      {"1E+2", json_type_double, 100},
      {"1.5e400", json_type_double, INT64_MAX},
      {"-1e-400", json_type_double, 0},
  };
  std::string all = "[";
  for (const number_case &c : cases) {
    SCOPED_TRACE(c.text);
    const json_ptr value = read_json_value(c.text, strlen(c.text));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(json_object_get_type(value.get()), c.type);
    // The text must survive where the value cannot: 1E+2 comes back in that form, and thirty
    // digits come back whole.
    EXPECT_EQ(plain_text(value.get()), c.text);
    EXPECT_EQ(json_object_get_int64(value.get()), c.as_int64);
    // Gathers the rows into one array. A size above 1 means that something already follows the
    // opening bracket, so a comma is needed.
    all += std::string(all.size() > 1 ? "," : "") + c.text;
  }
  all += "]";
  // Inside a document too, and in copies of its values.
  const json_ptr array = read_json_value(all.data(), all.size());
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(plain_text(array.get()), all);
  json_object *copy = nullptr;
  // The kept number text has to travel with the copy; a copy made from the clamped value would
  // print 9223372036854775807 for the first row.
  ASSERT_EQ(json_object_deep_copy(array.get(), &copy, nullptr), 0);
  // Takes over the reference so that the copy is released at the end; the raw pointer stays usable
  // until then.
  const json_ptr owned_copy(copy);
  EXPECT_EQ(plain_text(copy), all);
}

TEST(JsonReaderTest, StringsDecodeEscapesAndKeepNuls)
{
  struct string_case {
    const char *name;
    std::string text;
    // A surrogate pair joins into one character: d83d and de00 give 10000 + 3d * 400 + 200 = 1f600
    // in hexadecimal, four bytes in UTF-8. An unpaired half becomes U+FFFD, the bytes ef bf bd,
    // and the character after it is still read.
    std::string bytes;
  };
  const string_case cases[] = {
      {"Plain", R"("abc")", "abc"},
      {"ShortEscapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"UnicodeEscapes", R"("\u00e9\u4e2d")", "\xc3\xa9\xe4\xb8\xad"},
      {"SurrogatePair", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"LoneHighThenLetter", R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {"LoneLow", R"("x\ude00")", "x\xef\xbf\xbd"},
      {"HighAtEnd", R"("\ud83d")", "\xef\xbf\xbd"},
      {"Nul", R"("text\u0000x")", std::string("text\0x", 6)},
      {"EscapeAmongUtf8", "\"\xc3\xa9\\n\xc3\xa9\"", "\xc3\xa9\n\xc3\xa9"},
  };
  for (const string_case &c : cases) {
    SCOPED_TRACE(c.name);
    const json_ptr value = read_json_value(c.text.data(), c.text.size());
    // Also fails for a null value, so a refused text stops here before its string is read.
    ASSERT_TRUE(json_object_is_type(value.get(), json_type_string));
    // Compared by length, because the Nul row holds six bytes and a C string would end after
    // "text".
    EXPECT_EQ(std::string(
                  json_object_get_string(value.get()),
                  static_cast<size_t>(json_object_get_string_len(value.get()))),
              c.bytes);
  }
}

// Plain text is stepped over sixteen bytes at a time: whatever byte ends or
// breaks a run must be seen at every offset, across block boundaries and at
// the very end of the text.
TEST(JsonReaderTest, StringsReadTheSameWhereverTheirSpecialBytesFall)
{
  struct byte_case {
    const char *name;
    std::string written;  // as it stands in the JSON text
    // Empty can stand for refusal because each accepted row decodes to at least one byte.
    std::string read;     // the string's bytes; empty when refused
  };
  const byte_case cases[] = {
      {"Escape", "\\n", "\n"},
      {"UnicodeEscape", "\\u00e9", "\xc3\xa9"},
      {"Del", "\x7f", "\x7f"},
      {"TwoByteUtf8", "\xc3\xa9", "\xc3\xa9"},
      {"FourByteUtf8", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"RawNewline", "\n", ""},
      {"RawUnitSeparator", "\x1f", ""},
      {"StrayByte", "\xff", ""},
      {"StrayContinuation", "\x80", ""},
      {"CutCharacter", "\xe2\x82", ""},
      {"InnerQuote", "\"", ""},
  };
  for (const byte_case &c : cases) {
    // Going up to 33 moves the special byte through two blocks of sixteen and just beyond, so it
    // meets every position within a block.
    for (size_t before = 0; before <= 33; before++) {
      // With 0 the closing quote comes right behind the special byte; 15, 16 and 17 end the text
      // just before, at and after a block's length.
      for (size_t after : {0, 1, 15, 16, 17}) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(before) +
                     ", " + std::to_string(after) + " after");
        const std::string text = "\"" + std::string(before, 'a') + c.written +
                                 std::string(after, 'b') + "\"";
        const json_ptr value = read_json_value(text.data(), text.size());
        // Stands before the early continue so that refused rows are checked against the validator
        // as well.
        EXPECT_EQ(is_strict_json(text.data(), text.size()), !c.read.empty());
        if (c.read.empty()) {
          EXPECT_EQ(value, nullptr);
          continue;
        }
        ASSERT_TRUE(json_object_is_type(value.get(), json_type_string));
        EXPECT_EQ(std::string(json_object_get_string(value.get()),
                              static_cast<size_t>(
                                  json_object_get_string_len(value.get()))),
                  std::string(before, 'a') + c.read + std::string(after, 'b'));
      }
    }
  }
}

TEST(JsonReaderTest, MemberNamesAsJsonCReadsThem)
{
  // Used twice in the text, once as it is and once with an escaped newline at its end. The two
  // must stay separate members, so an escape late in a long name may not be lost.
  const std::string long_name(100, 'k');
  // Common names ("role", "model") are kept as constants, other names as
  // copies: both behave alike when repeated or cut at a NUL.
  const std::string text =
      R"({"k\u00e9y":1,")" + long_name + R"(":2,")" + long_name +
      R"(\n":3,"dup":4,"dup":5,"a\u0000b":6,"role":7,"role":8,)"
      R"("model\u0000x":9,"rol":10,"roles":11})";
  const json_ptr value = read_json_value(text.data(), text.size());
  ASSERT_NE(value, nullptr);
  // Returns -1 for a missing member, which no member can be mistaken for because their numbers are
  // all positive.
  const auto number_at = [&](const std::string &key) {
    json_object *member = nullptr;
    return json_object_object_get_ex(value.get(), key.c_str(), &member)
               ? json_object_get_int(member)
               : -1;
  };
  EXPECT_EQ(number_at("k\xc3\xa9y"), 1);
  EXPECT_EQ(number_at(long_name), 2);
  EXPECT_EQ(number_at(long_name + "\n"), 3);
  // A repeated name keeps the last value; a name ends at its first NUL.
  EXPECT_EQ(number_at("dup"), 5);
  // The name was written as a, NUL, b; the part from the NUL on is gone.
  EXPECT_EQ(number_at("a"), 6);
  EXPECT_EQ(number_at("role"), 8);
  EXPECT_EQ(number_at("model"), 9);
  EXPECT_EQ(number_at("rol"), 10);
  EXPECT_EQ(number_at("roles"), 11);
  // Eleven members were written, and dup and role each appear twice, which leaves 9.
  EXPECT_EQ(json_object_object_length(value.get()), 9);
  json_object *copy = nullptr;
  ASSERT_EQ(json_object_deep_copy(value.get(), &copy, nullptr), 0);
  const json_ptr owned_copy(copy);
  // Removes one common name from each tree. Names kept as constants must not be freed along with
  // their member, and a removal in one tree must not reach the other, so both end at 8.
  json_object_object_del(copy, "role");
  json_object_object_del(value.get(), "model");
  EXPECT_EQ(json_object_object_length(copy), 8);
  EXPECT_EQ(json_object_object_length(value.get()), 8);
}

}  // namespace

namespace {

// The lookup takes a pointer and a length, and only a full match of all those bytes counts.
TEST(CommonNamesTest, FoundByTheirExactBytesOnly)
{
  for (const char *name : {"role", "content", "model", "messages", "id",
                           "completion_tokens", "max_completion_tokens"}) {
    const char *found = common_member_name(name, strlen(name));
    ASSERT_NE(found, nullptr) << name;
    EXPECT_STREQ(found, name);
  }
  // Near misses around real names: one byte short, one byte long, other letter case at either end,
  // a wrong first letter. The last is "role" with a NUL counted in its length, which a comparison
  // stopping at the NUL would wrongly accept.
  const std::string misses[] = {"",     "rol",      "roles",
                                "Role", "rolE",     "xole",
                                "i",    "contents", std::string("role\0", 5)};
  for (const std::string &miss : misses)
    EXPECT_EQ(common_member_name(miss.data(), miss.size()), nullptr) << miss;
}

}  // namespace
