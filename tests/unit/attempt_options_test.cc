// A request's say over its attempts: its retry limit, its fallback rows
// (else the rows' default chain), and the request a fallback row receives.
#include "request/attempt_options.h"

#include <gtest/gtest.h>

#include <string>

#include "providers/providers.h"
#include "reply/answering_row.h"
#include "scoped_json.h"

namespace {

const provider_entry *row(const char *name) { return find_provider(name); }

// "row:model" of each fallback, joined with blanks ("row:" for none).
std::string chain_of(const attempt_options &options)
{
  std::string chain;
  for (size_t i = 0; i < options.fallback_count; i++) {
    if (!chain.empty()) chain += " ";
    chain += options.fallbacks[i].row->name;
    chain += ":";
    if (options.fallbacks[i].model != nullptr)
      chain += options.fallbacks[i].model.get();
  }
  return chain;
}

TEST(AttemptOptionsTest, ReadsRetriesAndFallbacks)
{
  // Defaults: openai -> anthropic:claude-d -> groq -> openai (a loop).
  row_fallback defaults[ROW_SLOTS] = {};
  defaults[row("openai")->slot] = {row("anthropic"), "claude-d"};
  defaults[row("anthropic")->slot] = {row("groq"), nullptr};
  defaults[row("groq")->slot] = {row("openai"), nullptr};

  struct options_case {
    const char *name;
    const char *request;
    int retries;
    const char *chain;
  };
  const options_case cases[] = {
      {"NothingNamedFollowsTheDefaultsUntilTheLoop", R"({})", -1,
       "anthropic:claude-d groq:"},
      {"RetriesZero", R"({"retries":0})", 0, "anthropic:claude-d groq:"},
      {"HugeRetriesAreCapped", R"({"retries":99999999999})", 1000,
       "anthropic:claude-d groq:"},
      {"OwnListWins",
       R"({"fallback":[{"provider":"mistral","model":"m-1"},)"
       R"({"provider":"ollama","model":null}]})",
       -1, "mistral:m-1 ollama:"},
      {"EmptyListTurnsDefaultsOff", R"({"fallback":[]})", -1, ""},
  };
  for (const options_case &c : cases) {
    SCOPED_TRACE(c.name);
    scoped_json request(c.request);
    attempt_options options;
    request_error refused;
    ASSERT_EQ(read_attempt_options(request.get(), row("openai"), defaults,
                                   &options, &refused),
              outcome::ok)
        << refused.text;
    EXPECT_EQ(options.retries, c.retries);
    EXPECT_EQ(chain_of(options), c.chain);
  }
}

TEST(AttemptOptionsTest, RefusesMalformedValues)
{
  struct refused_case {
    const char *name;
    const char *request;
    const char *why;
  };
  const refused_case cases[] = {
      {"NegativeRetries", R"({"retries":-1})",
       "Request Error: retries must be a whole number from 0"},
      {"FractionalRetries", R"({"retries":1.5})",
       "Request Error: retries must be a whole number from 0"},
      {"FallbackObject", R"({"fallback":{"provider":"groq"}})",
       "Request Error: fallback must be an array"},
      {"ElementNotAnObject", R"({"fallback":["groq"]})",
       "Request Error: fallback[0] must be an object naming a provider"},
      {"UnknownRow", R"({"fallback":[{"provider":"groq"},{"provider":"no"}]})",
       "Request Error: fallback[1].provider is no known provider"},
      // "openai\u0000x" is no row's name.
      {"RowNameWithNul", R"({"fallback":[{"provider":"openai\u0000x"}]})",
       "Request Error: fallback[0].provider is no known provider"},
      {"ModelWithNul",
       R"({"fallback":[{"provider":"groq","model":"a\u0000b"}]})",
       "Request Error: fallback[0].model must be a string"},
      // Each would send the calls of a row in trouble to it once more.
      {"RowNamedTwice",
       R"({"fallback":[{"provider":"groq"},{"provider":"mistral"},)"
       R"({"provider":"groq","model":"other"}]})",
       "Request Error: fallback[2].provider names a provider already in the "
       "chain"},
      {"RequestsOwnRow", R"({"fallback":[{"provider":"openai","model":"b"}]})",
       "Request Error: fallback[0].provider names a provider already in the "
       "chain"},
      {"TooMany",
       R"({"fallback":[{"provider":"groq"},{"provider":"groq"},)"
       R"({"provider":"groq"},{"provider":"groq"},{"provider":"groq"}]})",
       "Request Error: fallback may name at most 4 providers"},
  };
  for (const refused_case &c : cases) {
    SCOPED_TRACE(c.name);
    scoped_json request(c.request);
    attempt_options options;
    request_error refused;
    EXPECT_EQ(read_attempt_options(request.get(), row("openai"), nullptr,
                                   &options, &refused),
              outcome::declined);
    EXPECT_STREQ(refused.text, c.why);
  }
}

// Nor with the chain, which the row's plan would read as naming the row
// itself.
TEST(AttemptOptionsTest, FallbackRequestNamesTheRowWithoutTheClientsToken)
{
  scoped_json request(
      R"({"provider":"openai","token":"sk-client","model":"gpt-x",)"
      R"("fallback":[{"provider":"anthropic"},{"provider":"groq"}],)"
      R"("messages":[{"role":"user","content":"q"}]})");
  fallback_target with_model;
  with_model.row = row("anthropic");
  with_model.model.reset(strdup("claude-x"));
  fallback_target row_default;
  row_default.row = row("groq");
  const struct {
    const char *name;
    const fallback_target &target;
    const char *expected;
  } cases[] = {
      {"NamedModel", with_model,
       R"({"provider":"anthropic","messages":[{"role":"user","content":"q"}],)"
       R"("model":"claude-x"})"},
      {"RowDefaultModel", row_default,
       R"({"provider":"groq","messages":[{"role":"user","content":"q"}]})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    json_object *next = request_for_fallback(request.get(), c.target);
    ASSERT_NE(next, nullptr);
    EXPECT_STREQ(json_object_to_json_string_ext(next, JSON_C_TO_STRING_PLAIN),
                 c.expected);
    json_object_put(next);
  }
}

TEST(AnsweringRowTest, NamesTheRowInObjectsOnly)
{
  const struct {
    const char *name;
    const char *payload;
    outcome result;
    const char *expected;
  } cases[] = {
      {"ChatReply", R"({"content":"hi"})", outcome::ok,
       R"({"content":"hi","provider":"groq","model":"m"})"},
      {"ErrorReplyKeepsStatus", R"({"content":"E","status":503})", outcome::ok,
       R"({"content":"E","status":503,"provider":"groq","model":"m"})"},
      // A relayed answer naming its own model gets the row's in its place.
      {"OwnModelReplaced", R"({"model":"x","message":"ok"})", outcome::ok,
       R"({"model":"m","message":"ok","provider":"groq"})"},
      {"NotAnObject", R"(["a"])", outcome::declined, R"(["a"])"},
      {"NotJson", "plain text", outcome::declined, "plain text"},
      {"TrailingBytes", R"({"a":1} x)", outcome::declined, R"({"a":1} x)"},
      // Read by the strict reader: an answer's numbers keep their digits, and
      // what is not strictly JSON stays as it came.
      {"NumbersKeepTheirDigits", R"({"n":123456789012345678901234567890})",
       outcome::ok,
       R"({"n":123456789012345678901234567890,"provider":"groq","model":"m"})"},
      {"NotStrictJson", R"({"a":NaN})", outcome::declined, R"({"a":NaN})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sized_text payload;
    payload.len = strlen(c.payload);
    payload.text.reset(strdup(c.payload));
    EXPECT_EQ(name_answering_row(&payload, "groq", "m"), c.result);
    EXPECT_EQ(std::string(payload.data(), payload.len), c.expected);
  }
}

}  // namespace
