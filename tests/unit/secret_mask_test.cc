// Secrets masked in every text the daemon shows: as bytes, inside JSON
// strings whatever their escapes, and across the pieces of a stream.
#include "common/secret_mask.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char *KEY = "sk-live-123";

// A provider answer that echoes a credential shows the mask in its place,
// however it wrote the credential; every other byte stays as it came.
TEST(SecretMaskTest, SecretMaskedWhereverItAppears)
{
  struct secret_case {
    const char *name;
    const char *text;
    const char *secret;
    const char *want;
  };
  const secret_case cases[] = {
      {"Echoed", R"({"error":"bad key sk-live-123"})", KEY,
       R"({"error":"bad key ***"})"},
      {"Twice", "k1-abcdef k1-abcdef", "k1-abcdef", "*** ***"},
      {"AtBothEnds", "sk-12345xsk-12345", "sk-12345", "***x***"},
      {"Absent", "nothing here", "sk-98765", "nothing here"},
      {"PartialAtEndKept", "value sk-live-", "sk-live-1", "value sk-live-"},
      // A short token would garble the answer: "token" holds "k".
      {"ShortSecretChangesNothing", R"({"token_in":1})", "k",
       R"({"token_in":1})"},
      {"EmptySecretChangesNothing", "abc", "", "abc"},
      // Escapes are decoded before matching; the string's other escapes
      // stay as they were written.
      {"UnicodeEscapes", R"({"e":"\n\u0073\u006b-live-123\"\u00e9"})", KEY,
       R"({"e":"\n***\"\u00e9"})"},
      {"EscapedSlash", R"(["key sk\/live\/9 ok"])", "sk/live/9",
       R"(["key *** ok"])"},
      {"SimpleEscapes", R"("\t\s\k\-live-123\\")", "\tsk-live-123\\",
       R"("***")"},
      {"EscapedInAMemberName", R"({"sk-live\u002d123":1})", KEY,
       R"({"***":1})"},
      {"SurrogatePair", R"("\ud83d\ude00sk-x\u0031\u0032")",
       "\xf0\x9f\x98\x80sk-x12", R"("***")"},
      // A secret only escapes can reach: a lone surrogate reads as U+FFFD.
      {"LoneSurrogate", R"("\udc00-secret")", "\xef\xbf\xbd-secret",
       R"("***")"},
      // Two strings are two texts: a secret does not run from one into the
      // next.
      {"NotAcrossStrings", R"(["sk-live-","\u0031\u0032\u0033"])", KEY,
       R"(["sk-live-","\u0031\u0032\u0033"])"},
      // Text that is not JSON: quotes pair as they come, an unterminated
      // string runs to the end, an escape hides the quote after it.
      {"UnterminatedString", R"(x "a \"b\" \u0073k-live-123)", KEY,
       R"(x "a \"b\" ***)"},
      {"BackslashAtTheEnd", R"("\u0073k-live-12\)", KEY,
       R"("\u0073k-live-12\)"},
      {"BadUnicodeEscapeStandsForItself", R"("\u00zzsk-live-123")", KEY,
       R"("\u00zz***")"},
      {"BothForms", R"({"a":"sk-live-123","b":"s\u006b-live-123"})", KEY,
       R"({"a":"***","b":"***"})"},
      // The key's bytes right after a backslash: the escape goes with the
      // mask, so the JSON text stays JSON (and plain text is masked too).
      {"KeyAfterAnEscapeLetter", R"(["a\tgp_v1_secret"])", "tgp_v1_secret",
       R"(["a***"])"},
      {"KeyInAnEscapesDigits", R"(["\uabcd1234-key\n"])", "abcd1234-key",
       R"(["***\n"])"},
      {"KeyEndingInsideAnEscape", R"(["x-secret-\u0031!"])", R"(x-secret-\u00)",
       R"(["***!"])"},
      // An escaped backslash escapes nothing after it.
      {"KeyAfterAnEscapedBackslash", R"(["\\tgp_v1_secret"])", "tgp_v1_secret",
       R"(["\\***"])"},
  };
  for (const secret_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    size_t len = text.size();
    mask_secret(text.data(), &len, c.secret, strlen(c.secret));
    EXPECT_EQ(std::string(text.c_str(), len), c.want);
    EXPECT_EQ(strlen(text.c_str()), len);
  }
}

// Many escapes before a distant closing quote: each is looked at once.
TEST(SecretMaskTest, LongEscapedTextMaskedWhole)
{
  std::string text = "\"";
  for (int i = 0; i < 100000; i++) text += "line\\n";
  text += "\\u0073k-live-123\"";
  size_t len = text.size();
  mask_secret(text.data(), &len, KEY, strlen(KEY));
  ASSERT_EQ(len, text.size() - strlen(R"(\u0073k-live-123)") + 3);
  EXPECT_EQ(std::string(text.data() + len - 5, 5), "n***\"");
}

bool gather(void *user, const char *text, size_t len)
{
  static_cast<std::vector<std::string> *>(user)->emplace_back(text, len);
  return true;
}

// A stream's pieces: what could begin the secret waits for the next piece,
// and goes out once that piece shows the secret does not follow, or at the
// end.
TEST(SecretMaskTest, PiecesHoldBackWhatCouldBeginTheSecret)
{
  struct pieces_case {
    const char *name;
    std::vector<std::string> pieces;
    std::vector<std::string> sent;  // what went out, the final flush last
  };
  const pieces_case cases[] = {
      {"Whole", {"a sk-live-123 b"}, {"a *** b"}},
      {"SplitInTwo", {"key: sk-li", "ve-123!"}, {"key: ", "***!"}},
      {"SplitOverThree", {"sk-", "live-", "123"}, {"***"}},
      {"PrefixNotFollowed", {"a sk-li", "ne"}, {"a ", "sk-line"}},
      {"PrefixHeldToTheEnd", {"ends sk-live-12"}, {"ends ", "sk-live-12"}},
      // The held tail is the longest that could begin the secret.
      {"RestartInsideTheTail", {"sk-sk-li", "ve-123"}, {"sk-", "***"}},
      {"NothingHeld", {"plain", " text"}, {"plain", " text"}},
  };
  for (const pieces_case &c : cases) {
    SCOPED_TRACE(c.name);
    piecewise_mask mask;
    mask.secret = KEY;
    mask.secret_len = strlen(KEY);
    std::vector<std::string> sent;
    for (const std::string &piece : c.pieces)
      ASSERT_TRUE(mask_piece(&mask, piece.data(), piece.size(), gather, &sent));
    ASSERT_TRUE(flush_masked_pieces(&mask, gather, &sent));
    EXPECT_EQ(sent, c.sent);
  }
  // Without a secret every piece goes as it came.
  piecewise_mask none;
  std::vector<std::string> sent;
  ASSERT_TRUE(mask_piece(&none, "sk-li", 5, gather, &sent));
  ASSERT_TRUE(flush_masked_pieces(&none, gather, &sent));
  EXPECT_EQ(sent, std::vector<std::string>{"sk-li"});
}

}  // namespace
