// The daemon's chat replies written in OpenAI's form: which replies are
// errors with which status and words, a whole answer as a chat.completion,
// and the events that end a stream.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dialects/openai_chat/client_answer.h"
#include "support/strict_json.h"

namespace {

// Feeds hand-written daemon replies to the OpenAI chat writer and compares the fields or bytes
// that come back. A reply is first told apart as an answer or an error with its status. Errors are
// then written as an error object, a whole answer as a chat.completion, and the end of a stream as
// a run of data events. The tests share these names: the id and creation time reach the output
// unchanged, while the model gives way when the reply names its own provider and model.
const openai_answer_names NAMES = {"chatcmpl-1", 1700000000, "openai/gpt-4o"};

TEST(OpenAiAnswerTest, RepliesReadAsAnswersOrErrorsWithTheirStatus)
{
  // A failure that carries a status keeps it, such as 401. One without a status becomes 502, or
  // 504 when its words say the operation timed out. Fields the reply does not give are expected as
  // empty strings, not null.
  struct outcome_case {
    const char *name;
    const char *reply;
    int status;
    const char *message;
    const char *type;  // as written: the provider's, or the status's own
    const char *code;
    // -1 stands for a reply that names no wait.
    double retry_after;
  } cases[] = {
      {"Answer", R"({"content":"hi","finish_reason":"stop"})", 200, "", "", "",
       -1},
      {"OpenAiError",
       R"({"content":"Provider Error: { \"message\": \"Rate limit\", \"type\": \"requests\", \"code\": \"rate_limit_exceeded\" }","status":429,"retry_after":1.5})",
       429, "Rate limit", "requests", "rate_limit_exceeded", 1.5},
      {"AnthropicError",
       R"({"content":"Provider Error: { \"type\": \"overloaded_error\", \"message\": \"Overloaded\" }","status":529})",
       529, "Overloaded", "overloaded_error", "", -1},
      {"StringError", R"({"content":"Provider Error: \"no\"","status":401})",
       401, "no", "", "", -1},
      {"PlainError",
       R"({"content":"Provider Error: HTTP 503: down for upkeep","status":503})",
       503, "HTTP 503: down for upkeep", "", "", -1},
      {"RefusedTranslation",
       R"({"content":"Request Error: messages[0]: no","status":400})", 400,
       "messages[0]: no", "", "", -1},
      {"TransportFailure",
       R"({ "error": "Provider error: Could not resolve host" })", 502,
       "Provider error: Could not resolve host", "", "", -1},
      {"Timeout",
       R"({ "error": "Provider error: Operation timed out after 5 ms" })", 504,
       "Provider error: Operation timed out after 5 ms", "", "", -1},
      {"RefusedList",
       R"({ "error": "Provider error: HTTP 401: bad key", "status": 401 })",
       401, "Provider error: HTTP 401: bad key", "", "", -1},
      {"NotJson", "nonsense", 502, "the provider's answer could not be read",
       "", "", -1},
  };
  for (const outcome_case &c : cases) {
    SCOPED_TRACE(c.name);
    chat_outcome read;
    // The return value tells whether reading worked, not whether the reply was good: even
    // "nonsense" returns ok and shows its failure through status and is_error.
    ASSERT_EQ(read_chat_outcome(c.reply, &read), outcome::ok);
    EXPECT_EQ(read.status, c.status);
    EXPECT_EQ(read.is_error, c.status != 200);
    EXPECT_STREQ(read.error.message, c.message);
    EXPECT_STREQ(read.error.type, c.type);
    EXPECT_STREQ(read.error.code, c.code);
    EXPECT_DOUBLE_EQ(read.retry_after, c.retry_after);
  }
}

TEST(OpenAiAnswerTest, ErrorObjectTakesTheStatussTypeWhenTheProviderGaveNone)
{
  client_error error;
  // The code is given but no type, so the writer has to derive not_found_error from the 404. The
  // message is a printf format: "no %s" with "such" gives "no such".
  set_client_error(&error, 404, "model_not_found", "model", "no %s", "such");
  byte_buffer out;
  ASSERT_TRUE(append_openai_error(&out, error));
  EXPECT_EQ(std::string(out.text()),
            R"({"error":{"message":"no such","type":"not_found_error",)"
            R"("param":"model","code":"model_not_found"}})");
}

// A message too long for its room is cut before a character, never in it.
TEST(OpenAiAnswerTest, LongMessageIsCutAtACharacter)
{
  std::string words;
  for (int i = 0; i < 400; i++) words += "\xc3\xa9";  // é, two bytes each
  client_error error;
  // The two-byte prefix puts every é at an even offset, so the odd limit of 511 bytes falls inside
  // one. A one-byte prefix would let the cut land between characters by chance and prove nothing.
  set_client_error(&error, 400, nullptr, nullptr, "xy%s", words.c_str());
  const size_t len = strlen(error.message);
  // 2 + 254 * 2 = 510 bytes in an array of 512. One byte goes to the terminator, and the other
  // stays unused because half an é may not fill it.
  EXPECT_EQ(len, sizeof error.message - 2);  // "xy" and 254 whole é
  EXPECT_TRUE(is_valid_utf8(error.message, len));
}

TEST(OpenAiAnswerTest, CompletionCarriesToolCallsUsageAndTheAnsweringRow)
{
  byte_buffer out;
  // Empty content beside tool calls has to come out as null, not "". The model is built from the
  // reply's provider and model, "groq" and "llama", in place of the one in NAMES. Here
  // cached_tokens is already part of the input, so the prompt stays 4 and the total is 4 + 2 = 6.
  ASSERT_EQ(
      append_openai_completion(
          &out,
          R"({"content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}],"finish_reason":"tool_calls","usage":{"input_tokens":4,"output_tokens":2,"cached_tokens":1},"provider":"groq","model":"llama"})",
          NAMES),
      outcome::ok);
  EXPECT_EQ(
      std::string(out.text()),
      R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,)"
      R"("model":"groq\/llama","choices":[{"index":0,"message":{"role":"assistant",)"
      R"("content":null,"refusal":null,"tool_calls":[{"id":"c1","type":"function",)"
      R"("function":{"name":"f","arguments":"{}"}}]},"logprobs":null,)"
      R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":4,)"
      R"("completion_tokens":2,"total_tokens":6,"prompt_tokens_details":)"
      R"({"cached_tokens":1}}})");
  EXPECT_TRUE(is_strict_json(out.data(), out.size()));

  // A row that counts cached input apart (Anthropic's): OpenAI's
  // prompt_tokens holds it too.
  openai_answer_names apart = NAMES;
  apart.counts_cached_apart = true;
  byte_buffer summed;
  // With the flag set, the 10 cached tokens are added to the 4 input tokens: the prompt is 14 and
  // the total 14 + 2 = 16. The cached count is still reported as 10.
  ASSERT_EQ(
      append_openai_completion(
          &summed,
          R"({"content":"x","usage":{"input_tokens":4,"output_tokens":2,"cached_tokens":10}})",
          apart),
      outcome::ok);
  EXPECT_NE(std::string(summed.text())
                .find(R"("usage":{"prompt_tokens":14,"completion_tokens":2,)"
                      R"("total_tokens":16,"prompt_tokens_details":)"
                      R"({"cached_tokens":10}})"),
            std::string::npos)
      << summed.text();
}

TEST(OpenAiAnswerTest, StreamEndGivesWhatWasNotSentThenDoneOrAnError)
{
  // The options are filled by position. The first two are set where the whole answer is still
  // unsent, and its first delta then carries role and content. With both clear, text already
  // streamed is not repeated.
  struct end_case {
    const char *name;
    const char *reply;
    stream_end_options options;
    std::vector<std::string> deltas;  // each event's choices[0].delta, or
                                      // the whole event when it has none
  } cases[] = {
      {"TextSentBefore",
       R"({"content":"Hello","finish_reason":"stop","usage":{"input_tokens":1,"output_tokens":2}})",
       {false, false, true},
       {R"({})", R"(usage)", "[DONE]"}},
      {"WholeAnswerToAStream",
       R"({"content":"Hello"})",
       {true, true, false},
       {R"({"role":"assistant","content":"Hello"})", R"({})", "[DONE]"}},
      {"ToolCallsAfterText",
       R"({"content":"x","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]})",
       {false, false, false},
       {R"({"tool_calls":[{"index":0,"id":"c","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]})",
        R"({})", "[DONE]"}},
      {"ErrorAfterText",
       R"({ "error": "Provider error: the answer ended before it was complete" })",
       {false, false, true},
       {R"(error)"}},
  };
  for (const end_case &c : cases) {
    SCOPED_TRACE(c.name);
    byte_buffer out;
    ASSERT_EQ(append_openai_stream_end(&out, c.reply, NAMES, c.options),
              outcome::ok);
    std::string text(out.text());
    std::vector<std::string> got;
    // Splits the output into events, each "data: ", a payload and a blank line. The 6 skips the
    // prefix and the 2 skips the blank line, so stray bytes between events fail the prefix check.
    for (size_t at = 0; at < text.size();) {
      ASSERT_EQ(text.compare(at, 6, "data: "), 0) << text;
      const size_t end = text.find("\n\n", at);
      ASSERT_NE(end, std::string::npos);
      const std::string data = text.substr(at + 6, end - at - 6);
      at = end + 2;
      // The end marker is not JSON, so it has to be taken out before the strict check below.
      if (data == "[DONE]") {
        got.push_back(data);
        continue;
      }
      EXPECT_TRUE(is_strict_json(data.data(), data.size())) << data;
      const size_t delta = data.find("\"delta\":");
      // An event without a delta is shortened to a label so that the cases need not spell it out.
      // One that is neither usage nor error is kept whole and shows up in the comparison.
      if (delta == std::string::npos) {
        got.push_back(data.find("\"usage\"") != std::string::npos   ? "usage"
                      : data.find("\"error\"") != std::string::npos ? "error"
                                                                    : data);
        continue;
      }
      // The delta's end is found by the member written after it, as braces inside the delta would
      // mislead a plain search for "}". The 8 is the length of "delta": with its quotes and colon,
      // and the + 1 keeps the closing brace.
      const size_t close = data.find("},\"logprobs\"", delta);
      got.push_back(data.substr(delta + 8, close + 1 - delta - 8));
    }
    // Comparing whole lists also catches extra, missing or reordered events. An error is expected
    // alone, with no [DONE] after it.
    EXPECT_EQ(got, c.deltas) << text;
  }
}

}  // namespace
