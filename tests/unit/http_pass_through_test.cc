// What a relayed request carries on, what of its answer comes back, and
// where it goes.
#include <gtest/gtest.h>
#include <http_parser.h>

#include <string>

#include "http/pass_through.h"
#include "providers/providers.h"

namespace {

// Checks the decisions behind relaying a request: which header fields cross in each direction,
// which URL the request goes to, and whether its method may be sent twice. Each test runs a table
// through plain function calls, opens no connection and shares no state with the others. Only the
// URL test depends on the provider table, from which it takes its rows by name.
TEST(HttpPassThroughTest, HopFieldsAndCredentialsStayBehind)
{
  struct field_case {
    const char *name;
    bool forwarded;          // with the daemon's key
    // Differs from the column before it only for the three credential fields; the connection's own
    // fields stay behind in both.
    bool forwarded_keyless;  // the client's own credential goes on
    // Not a mirror of the request side: Host, Expect and Accept-Encoding stop on the way out yet
    // pass on the way back, and Content-Encoding does the reverse.
    bool relayed_back;
  } cases[] = {
      {"Content-Type", true, true, true},
      {"OpenAI-Beta", true, true, true},
      {"anthropic-version", true, true, true},
      {"Authorization", false, true, true},
      {"x-api-key", false, true, true},
      {"X-Goog-Api-Key", false, true, true},
      {"Connection", false, false, false},
      {"Keep-Alive", false, false, false},
      {"Transfer-Encoding", false, false, false},
      {"Content-Length", false, false, false},
      {"Upgrade", false, false, false},
      {"TE", false, false, false},
      {"Host", false, false, true},
      {"Expect", false, false, true},
      {"Accept-Encoding", false, false, true},
      {"Content-Encoding", true, true, false},
  };
  for (const field_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(forwards_request_field(c.name, false), c.forwarded);
    EXPECT_EQ(forwards_request_field(c.name, true), c.forwarded_keyless);
    EXPECT_EQ(relays_answer_field(c.name), c.relayed_back);
  }
}

TEST(HttpPassThroughTest, UrlIsTheRowsHostWithTheClientsPathAndQuery)
{
  const provider_entry *openai = find_provider("openai");
  const provider_entry *groq = find_provider("groq");
  const provider_entry *ollama = find_provider("ollama");
  struct url_case {
    const provider_entry *row;
    // Empty text or a bare query gets a slash first, so "?x=1" becomes "/?x=1". Text that starts
    // with anything else is refused: "x" joined straight to the host would name another host,
    // api.openai.comx.
    const char *rest;
    const char *url;  // null: refused
  } cases[] = {
      {openai, "/v1/responses", "https://api.openai.com/v1/responses"},
      {openai, "/v1/files?purpose=batch&limit=2",
       "https://api.openai.com/v1/files?purpose=batch&limit=2"},
      {openai, "", "https://api.openai.com/"},
      {openai, "?x=1", "https://api.openai.com/?x=1"},
      {groq, "/openai/v1/models", "https://api.groq.com/openai/v1/models"},
      {ollama, "/api/tags", "http://localhost:11434/api/tags"},
      // A path that looks like an authority is a path on the row's host.
      {openai, "//evil.test/x", "https://api.openai.com//evil.test/x"},
      {openai, "/@evil.test/x", "https://api.openai.com/@evil.test/x"},
      {openai, "x", nullptr},
  };
  for (const url_case &c : cases) {
    SCOPED_TRACE(c.rest);
    owned_text url;
    const outcome made = pass_through_url(c.row, c.rest, &url);
    if (c.url == nullptr) {
      EXPECT_EQ(made, outcome::declined);
      continue;
    }
    ASSERT_EQ(made, outcome::ok);
    EXPECT_STREQ(url.get(), c.url);
  }
}

TEST(HttpPassThroughTest, OnlyRepeatableMethodsAreSentAgain)
{
  for (const unsigned method :
       {HTTP_GET, HTTP_HEAD, HTTP_PUT, HTTP_DELETE, HTTP_OPTIONS})
    EXPECT_TRUE(is_idempotent_method(method)) << method;
  for (const unsigned method : {HTTP_POST, HTTP_PATCH})
    EXPECT_FALSE(is_idempotent_method(method)) << method;
}

}  // namespace
