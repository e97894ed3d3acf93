// Requests through the real daemon that need no provider: the built-in model
// list, and the requests refused before anything goes upstream. Also the host
// settings read at start-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/closed_port.h"
#include "support/daemon_process.h"
#include "support/json_rows.h"
#include "support/replies.h"

namespace {

size_t count_of(const std::string &text, const std::string &needle)
{
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1))
    count++;
  return count;
}

TEST(RequestsTest, BuiltInModelListAnsweredAndClosed)
{
  struct list_case {
    const char *name;
    std::vector<std::string> args;
    const char *request;
  };
  const list_case cases[] = {
      {"Plain", {"-d"}, R"({"list_models":true})"},
      // A command does not turn a velto model list into a relay, and the
      // string "false" is true.
      {"WithCommand",
       {"-d"},
       R"({"provider":"velto","command":"status","list_models":"false","token":"k"})"},
      // Model lists are never audited, whatever the request carries.
      {"AuditMode",
       {"-g"},
       R"({"list_models":1,"model":"m","messages":[{"role":"user","content":"hi"}]})"},
  };
  for (const list_case &c : cases) {
    SCOPED_TRACE(c.name);
    daemon_config config;
    config.args = c.args;
    daemon_process daemon(config);
    ASSERT_TRUE(daemon.start()) << daemon.stderr_text();

    const request_outcome got = send_request(daemon, c.request);
    EXPECT_EQ(got.result, read_result::ok);
    EXPECT_EQ(got.reply, BUILTIN_LIST);
    EXPECT_EQ(got.reply.size(), 26u);
    EXPECT_TRUE(got.hung_up_after);
    EXPECT_EQ(daemon.stop(), 0);

    const std::string err = daemon.stderr_text();
    if (c.args[0] == "-d") {
      EXPECT_NE(err.find("[DEBUG OUTGOING HARDCODED MODEL LIST for fd="),
                std::string::npos)
          << err;
      EXPECT_NE(
          err.find("]:\n{\n  \"models\":[\n    \"zai-glm-4.6\"\n  ]\n}\n\n"),
          std::string::npos)
          << err;
    } else {
      EXPECT_EQ(err.find("[DEBUG"), std::string::npos) << err;
      EXPECT_EQ(err.find("\"prompt\""), std::string::npos) << err;
      EXPECT_EQ(err.find("\"request_id\""), std::string::npos) << err;
    }
  }
}

TEST(RequestsTest, RefusedRequestsCloseWithoutReply)
{
  struct refused_case {
    const char *name;
    std::string request;
    const char *debug_line;  // expected on standard error, or null
  };
  const refused_case cases[] = {
      {"ProviderCaseDiffers", R"({"provider":"OpenAI","list_models":true})",
       "[ERR] Unknown provider: 'OpenAI'\n"},
      {"EmptyProvider", R"({"provider":""})", "[ERR] Unknown provider: ''\n"},
      // A list request would be answered at once, so only the refusal of the
      // credential keeps these from a reply.
      {"CrLfToken", R"({"list_models":true,"token":"k\r\nX-Injected: 1"})",
       "[ERR] Invalid token\n"},
      {"LfToken", R"({"list_models":true,"token":"k\nX-Injected: 1"})",
       "[ERR] Invalid token\n"},
      {"NulToken", R"({"list_models":true,"token":"k\u0000x"})",
       "[ERR] Invalid token\n"},
      // Not "openai" followed by something ignored.
      {"NulInProvider", R"({"provider":"openai\u0000x"})",
       "[ERR] Unknown provider: 'openai"},
      {"Array", R"([{"list_models":true}])", nullptr},
      {"String", R"("list_models")", nullptr},
      {"Number", "42", nullptr},
      {"Boolean", "true", nullptr},
  };
  daemon_process daemon;
  ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
  for (const refused_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = daemon.stderr_text();
    const request_outcome got = send_request(daemon, c.request);
    EXPECT_EQ(got.result, read_result::closed);
    EXPECT_EQ(got.reply, "");
    // The daemon writes its lines before it hangs up: this is all that
    // the request caused.
    const std::string err = daemon.stderr_text().substr(before.size());
    EXPECT_NE(err.find("[DEBUG INCOMING JSON from client fd="),
              std::string::npos)
        << err;
    if (c.debug_line != nullptr) {
      EXPECT_NE(err.find(c.debug_line), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("[ERR]"), std::string::npos) << err;
    }
  }
  // A clean credential on the same request gets the list: the refusals
  // above were the token's doing.
  const request_outcome got =
      send_request(daemon, R"({"list_models":true,"token":"k X"})");
  EXPECT_EQ(got.reply, BUILTIN_LIST);
  EXPECT_EQ(daemon.stop(), 0);
}

// Text that is not strictly one JSON value (RFC 8259, well-formed UTF-8) is
// refused before anything of it is looked at, however well-formed its start.
TEST(RequestsTest, UnparsableRequestsCloseWithoutReply)
{
  struct unparsable_case {
    const char *name;
    const char *request;
  };
  const unparsable_case cases[] = {
      {"TrailingGarbage", R"({"list_models":true} trailing garbage)"},
      {"SecondValue", R"({"list_models":true}{})"},
      {"SingleQuotesAndTrailingComma", "{'list_models':true,}"},
      {"TrailingComma", R"({"list_models":true,})"},
  };
  std::vector<std::pair<std::string, std::string>> requests;
  for (const unparsable_case &c : cases)
    requests.emplace_back(c.name, c.request);
  // Each is otherwise a request for the built-in list.
  for (const almost_json_row &row : almost_json_rows())
    requests.emplace_back(row.name, with_row(R"({"list_models":true})", row));
  daemon_process daemon;
  ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
  for (const auto &[name, request] : requests) {
    SCOPED_TRACE(name);
    const std::string before = daemon.stderr_text();
    const request_outcome got = send_request(daemon, request);
    EXPECT_EQ(got.result, read_result::closed);
    EXPECT_EQ(got.reply, "");
    const std::string err = daemon.stderr_text().substr(before.size());
    EXPECT_NE(err.find("[ERR] JSON parse error: "), std::string::npos) << err;
    EXPECT_EQ(err.find("[DEBUG INCOMING JSON"), std::string::npos) << err;
  }
  EXPECT_EQ(send_request(daemon, R"({"list_models":true})").reply,
            BUILTIN_LIST);
  EXPECT_EQ(daemon.stop(), 0);
}

TEST(RequestsTest, DebugDumpsNeverShowTheToken)
{
  const std::string secret = "sk-secret-7f3a91";
  const std::vector<std::string> requests = {
      R"({"provider":"nope","token":")" + secret + R"("})",
      R"({"list_models":true,"command":"c","token":")" + secret + R"("})",
      R"({"token":")" + secret + R"(","messages":[]})",
  };
  // The backend chat may go upstream: to a port where nobody listens.
  const closed_port closed;
  ASSERT_FALSE(closed.authority().empty());
  daemon_config config;
  config.env = {{"VELTOD_VELTO_HOST", closed.authority()}};
  daemon_process daemon(config);
  ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
  for (const std::string &request : requests) send_request(daemon, request);
  EXPECT_EQ(daemon.stop(), 0);

  const std::string err = daemon.stderr_text();
  EXPECT_EQ(count_of(err, "[DEBUG INCOMING JSON from client fd="),
            requests.size())
      << err;
  EXPECT_EQ(count_of(err, "\"token\":\"***\""), requests.size()) << err;
  EXPECT_EQ(err.find("sk-secret"), std::string::npos) << err;
}

}  // namespace
