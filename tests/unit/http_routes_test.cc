// Which endpoint a method and target reach, and the percent-decoding of a
// model id.
#include <gtest/gtest.h>
#include <http_parser.h>

#include <string>

#include "http/routes.h"

namespace {

// Checks how a method and a raw target become a route, and separately how an escaped model id is
// decoded. The two steps belong together: match_route hands back the rest of the target with its
// escapes untouched, and percent_decode turns such text into bytes or refuses it. Both tests are
// tables without shared state.
TEST(HttpRoutesTest, MethodAndTargetChooseTheEndpoint)
{
  struct route_case {
    unsigned method;
    const char *target;
    http_route route;
    const char *row;   // pass-through's row, or null
    // Still in the target's own spelling: the model id keeps its %2F, and a pass-through rest
    // keeps its query. For the fixed endpoints the query only has to be ignored.
    const char *rest;  // what follows, or null when none
    // Set in the method_not_allowed rows alone, naming the method that the path does take.
    const char *allow;
  } cases[] = {
      {HTTP_GET, "/v1/models", http_route::list_models, nullptr, nullptr,
       nullptr},
      {HTTP_GET, "/v1/models?limit=5", http_route::list_models, nullptr,
       nullptr, nullptr},
      {HTTP_GET, "http://localhost:8080/v1/models", http_route::list_models,
       nullptr, nullptr, nullptr},
      {HTTP_GET, "/v1/models/openai%2Fgpt-4o", http_route::model, nullptr,
       "openai%2Fgpt-4o", nullptr},
      {HTTP_GET, "/v1/models/", http_route::not_found, nullptr, nullptr,
       nullptr},
      {HTTP_HEAD, "/v1/models", http_route::method_not_allowed, nullptr,
       nullptr, "GET"},
      {HTTP_POST, "/v1/chat/completions", http_route::chat_completions, nullptr,
       nullptr, nullptr},
      {HTTP_GET, "/v1/chat/completions", http_route::method_not_allowed,
       nullptr, nullptr, "POST"},
      {HTTP_POST, "/v1/embeddings", http_route::embeddings, nullptr, nullptr,
       nullptr},
      {HTTP_POST, "/v1/chat/completions/", http_route::not_found, nullptr,
       nullptr, nullptr},
      {HTTP_POST, "/v1/messages", http_route::messages, nullptr, nullptr,
       nullptr},
      {HTTP_POST, "/v1/messages/count_tokens?beta=true",
       http_route::count_tokens, nullptr, nullptr, nullptr},
      {HTTP_GET, "/v1/messages", http_route::method_not_allowed, nullptr,
       nullptr, "POST"},
      {HTTP_POST, "/openai/v1/responses?stream=1", http_route::pass_through,
       "openai", "/v1/responses?stream=1", nullptr},
      {HTTP_DELETE, "/anthropic/v1/files/f1", http_route::pass_through,
       "anthropic", "/v1/files/f1", nullptr},
      {HTTP_GET, "/x", http_route::pass_through, "x", "", nullptr},
      {HTTP_GET, "/X/v1/models", http_route::not_found, nullptr, nullptr,
       nullptr},
      {HTTP_GET, "/v1", http_route::not_found, nullptr, nullptr, nullptr},
      {HTTP_GET, "/", http_route::not_found, nullptr, nullptr, nullptr},
      {HTTP_OPTIONS, "*", http_route::not_found, nullptr, nullptr, nullptr},
  };
  for (const route_case &c : cases) {
    SCOPED_TRACE(c.target);
    const route_match match = match_route(c.method, c.target);
    EXPECT_EQ(match.route, c.route);
    // EXPECT_STREQ counts two nulls as equal and a null against any text as different, so this
    // also checks that no row was chosen where none is expected.
    EXPECT_STREQ(match.row != nullptr ? match.row->name : nullptr, c.row);
    // A null here skips the check instead of demanding an empty rest; the "/x" row gives "" and
    // does demand it.
    if (c.rest != nullptr) {
      EXPECT_EQ(match.rest, c.rest);
    }
    EXPECT_STREQ(match.allow, c.allow);
  }
}

TEST(HttpRoutesTest, PercentDecodingRefusesBrokenEscapesAndNul)
{
  struct decode_case {
    const char *text;
    // Empty text decodes to empty text and is a success, so refusal needs null. Hex digits count
    // in either case: %2F and %2f both give a slash.
    const char *decoded;  // null: refused
  } cases[] = {
      {"openai%2Fgpt-4o", "openai/gpt-4o"},
      {"a%2fb%20c", "a/b c"},
      {"plain", "plain"},
      {"", ""},
      {"bad%zz", nullptr},
      {"cut%2", nullptr},
      {"cut%", nullptr},
      {"nul%00x", nullptr},
  };
  for (const decode_case &c : cases) {
    SCOPED_TRACE(c.text);
    byte_buffer out;
    const bool decoded = percent_decode(c.text, &out);
    EXPECT_EQ(decoded, c.decoded != nullptr);
    // After a refusal the buffer's contents are left unchecked, so callers should not rely on
    // them.
    if (c.decoded != nullptr) {
      EXPECT_EQ(std::string(out.text()), c.decoded);
    }
  }
}

}  // namespace
