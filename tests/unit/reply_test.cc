// The reply a finished transfer gives, per class of request and outcome.
#include "reply/reply.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "providers/providers.h"

namespace {

struct reply_case {
  const char *name;
  request_class kind;
  const char *failure;  // null: the transfer succeeded
  const char *body;     // null: no body byte arrived
  const char *reply;
  const char *audit;  // the record's response; null: the reply itself
};

const reply_case reply_cases[] = {
    // Spaced form, "/" escaped, whatever the kind of request.
    {"TransportErrorSpaced", request_class::translated_chat,
     "Failed to connect to a/b", nullptr,
     R"({ "error": "Provider error: Failed to connect to a\/b" })",
     "Provider error: Failed to connect to a/b"},
    {"TransportErrorModelList", request_class::model_list, "untrusted", nullptr,
     R"({ "error": "Provider error: untrusted" })",
     "Provider error: untrusted"},
    {"RelayByteForByte", request_class::relay_command, nullptr,
     "<html>\n502 a/b</html>", "<html>\n502 a/b</html>", nullptr},
    {"RelayNoBody", request_class::relay_command, nullptr, nullptr, "{}",
     nullptr},
    {"BackendByteForByte", request_class::backend_chat, nullptr,
     R"({"message":{"content":"hi"}})", R"({"message":{"content":"hi"}})",
     nullptr},
    {"BackendNoBody", request_class::backend_chat, nullptr, nullptr, "{}",
     nullptr},
    {"ChatContentPlain", request_class::translated_chat, nullptr,
     R"({"choices":[{"message":{"content":"a/b \"q\""}}]})",
     R"({"content":"a\/b \"q\""})", "a/b \"q\""},
    {"ChatProviderError", request_class::translated_chat, nullptr,
     R"({"error":"quota"})", R"({"content":"Provider Error: \"quota\""})",
     "Provider Error: \"quota\""},
    {"ChatNoBody", request_class::translated_chat, nullptr, nullptr,
     R"({"content":""})", ""},
};

TEST(ReplyToTransferTest, ReplyPerKindAndOutcome)
{
  for (const reply_case &c : reply_cases) {
    SCOPED_TRACE(c.name);
    const bool backend = c.kind == request_class::backend_chat;
    const finished_transfer done = {
        .kind = c.kind,
        .row = find_provider(backend ? "velto" : "openai"),
        .failure = c.failure,
        .status = 200,
        .body = c.body,
        .body_len = c.body != nullptr ? strlen(c.body) : 0,
        .has_body = c.body != nullptr,
    };
    client_reply reply;
    EXPECT_EQ(reply_to_transfer(done, &reply), outcome::ok);
    ASSERT_TRUE(reply.payload);
    EXPECT_EQ(std::string(reply.payload.data(), reply.payload.len), c.reply);
    if (c.audit == nullptr) {
      EXPECT_FALSE(reply.audit_response);
    } else {
      ASSERT_TRUE(reply.audit_response);
      EXPECT_EQ(
          std::string(reply.audit_response.data(), reply.audit_response.len),
          c.audit);
    }
  }
}

// A transport failure always has words: an empty error buffer falls back
// to libcurl's text for the code, and the answer cap names itself.
TEST(DescribeFailureTest, NeverEmpty)
{
  char scratch[64];
  EXPECT_EQ(describe_failure(CURLE_OK, "", false, 10, scratch, sizeof scratch),
            nullptr);
  EXPECT_STREQ(describe_failure(CURLE_RECV_ERROR, "", false, 10, scratch,
                                sizeof scratch),
               curl_easy_strerror(CURLE_RECV_ERROR));
  EXPECT_STREQ(describe_failure(CURLE_RECV_ERROR, nullptr, false, 10, scratch,
                                sizeof scratch),
               curl_easy_strerror(CURLE_RECV_ERROR));
  EXPECT_STREQ(describe_failure(CURLE_COULDNT_CONNECT, "refused", false, 10,
                                scratch, sizeof scratch),
               "refused");
  EXPECT_STREQ(describe_failure(CURLE_WRITE_ERROR, "Failure writing output",
                                true, 67108864, scratch, sizeof scratch),
               "answer larger than 67108864 bytes");
}

}  // namespace
