// Answer fixtures in the shapes providers document, each driven through the
// real daemon and the fake provider twice: asked for whole and asked for as
// a stream. Each case gives what the provider sends either way and what the
// client must get: the delta texts of a stream and the final frame. An
// answer that is no event stream (an error status, say) is one reply both
// ways.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <strings.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/fake_provider.h"
#include "support/fake_provider_suite.h"
#include "support/replies.h"
#include "wire/frames.h"

namespace {

constexpr const char *OPENAI_PATH = "/v1/chat/completions";
constexpr const char *ANTHROPIC_PATH = "/v1/messages";
constexpr const char *GROQ_PATH = "/openai/v1/chat/completions";

// The chat endpoint the daemon calls for provider.
const char *chat_path(const std::string &provider)
{
  if (provider == "anthropic") return ANTHROPIC_PATH;
  if (provider == "groq") return GROQ_PATH;
  return OPENAI_PATH;
}

// One answer a provider sends, whole or in pieces.
struct sent_answer {
  int status = 200;
  header_list headers;
  std::vector<std::string> pieces;  // joined when asked for whole
  int piece_delay_ms = 0;           // streamed: the wait before each piece
};

struct answer_case {
  const char *name;
  const char *provider;
  sent_answer whole;
  std::string whole_reply;
  sent_answer streamed;
  std::vector<std::string> deltas;
  std::string final_frame;
};

class AnswerCasesTest : public fake_provider_suite {
 protected:
  static frames exchange(const daemon_process &daemon,
                         const std::string &request)
  {
    frames got;
    const int fd = connect_to_daemon(daemon.socket_path());
    EXPECT_GE(fd, 0);
    if (fd < 0) return got;
    EXPECT_TRUE(write_all(fd, encode_request_frame(request)));
    got = read_frames(fd);
    close(fd);
    return got;
  }

  // One provider call per request: these cases are about what one answer
  // becomes, and a retried 429 would wait for its Retry-After.
  static std::unique_ptr<daemon_process> start_daemon()
  {
    daemon_config config;
    config.env = {{"VELTOD_RETRIES", "0"}};
    return fake_provider_suite::start_daemon(std::move(config));
  }

  // Drives every case whole, then streamed.
  void drive(const answer_case *cases, size_t count)
  {
    auto daemon = start_daemon();
    ASSERT_NE(daemon, nullptr);
    for (size_t i = 0; i < count; i++) {
      const answer_case &c = cases[i];
      SCOPED_TRACE(c.name);
      const char *path = chat_path(c.provider);
      const std::string request =
          std::string(R"({"provider":")") + c.provider +
          R"(","messages":[{"role":"user","content":"q"}])";

      fake_answer whole;
      whole.status = c.whole.status;
      whole.headers = c.whole.headers;
      for (const std::string &piece : c.whole.pieces) whole.body += piece;
      ASSERT_TRUE(fake_->script("POST", path, whole));
      const frames one = exchange(*daemon, request + "}");
      EXPECT_EQ(one.end, read_result::closed);
      EXPECT_EQ(one.payloads, std::vector<std::string>{c.whole_reply});

      fake_answer streamed;
      streamed.status = c.streamed.status;
      streamed.headers = c.streamed.headers;
      for (const std::string &piece : c.streamed.pieces)
        streamed.chunks.push_back({piece, c.streamed.piece_delay_ms});
      ASSERT_TRUE(fake_->script("POST", path, streamed));
      const frames got = exchange(*daemon, request + R"(,"stream":true})");
      EXPECT_EQ(got.end, read_result::closed);
      std::vector<std::string> want;
      for (const std::string &text : c.deltas) want.push_back(delta_of(text));
      want.push_back(c.final_frame);
      EXPECT_EQ(got.payloads, want);
    }
    EXPECT_EQ(daemon->stop(), 0);
  }
};

// An error answer sent both ways as the same JSON body.
answer_case error_case(const char *name, const char *provider, int status,
                       header_list headers, const std::string &body,
                       const std::string &reply)
{
  const sent_answer sent = {status, std::move(headers), {body}};
  // In pieces, as a stream would come, yet typed as what it is.
  sent_answer streamed = sent;
  bool typed = false;
  for (const auto &header : sent.headers)
    typed = typed || strcasecmp(header.first.c_str(), "content-type") == 0;
  if (!typed) streamed.headers.push_back({"Content-Type", "application/json"});
  return {name, provider, sent, reply, streamed, {}, reply};
}

const std::string OPENAI_RATE_LIMIT =
    R"({"error":{"message":"Rate limit reached","type":"requests","code":"rate_limit_exceeded"}})";
const std::string OPENAI_RATE_LIMIT_TEXT =
    R"(Provider Error: { \"message\": \"Rate limit reached\", \"type\": \"requests\", \"code\": \"rate_limit_exceeded\" })";
const std::string ANTHROPIC_OVERLOADED =
    R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";
const std::string ANTHROPIC_OVERLOADED_TEXT =
    R"(Provider Error: { \"type\": \"overloaded_error\", \"message\": \"Overloaded\" })";

// A client tells "bad key" from "slow down": the status, and the wait the
// provider asked for, beside today's text.
TEST_F(AnswerCasesTest, ErrorAnswersCarryStatusAndRetryHint)
{
  const answer_case cases[] = {
      error_case(
          "BadKeyNoHint", "openai", 401, {},
          R"({"error":{"message":"Incorrect API key provided"}})",
          R"({"content":"Provider Error: { \"message\": \"Incorrect API key provided\" }","status":401})"),
      error_case("RateLimitRetryAfter", "openai", 429, {{"Retry-After", "20"}},
                 OPENAI_RATE_LIMIT,
                 R"({"content":")" + OPENAI_RATE_LIMIT_TEXT +
                     R"(","status":429,"retry_after":20})"),
      error_case("RateLimitMilliseconds", "openai", 429,
                 {{"retry-after-ms", "1500"}, {"retry-after", "2"}},
                 OPENAI_RATE_LIMIT,
                 R"({"content":")" + OPENAI_RATE_LIMIT_TEXT +
                     R"(","status":429,"retry_after":1.5})"),
      error_case(
          "AnthropicRateLimit", "anthropic", 429,
          {{"retry-after", "7"},
           {"anthropic-ratelimit-requests-remaining", "0"},
           {"anthropic-ratelimit-requests-reset", "2020-01-01T00:00:00Z"}},
          R"({"type":"error","error":{"type":"rate_limit_error","message":"Number of request tokens has exceeded your per-minute rate limit"}})",
          R"({"content":"Provider Error: { \"type\": \"rate_limit_error\", \"message\": \"Number of request tokens has exceeded your per-minute rate limit\" }","status":429,"retry_after":7})"),
      // A reset time already past: try again now.
      error_case("AnthropicOverloadedResetPast", "anthropic", 529,
                 {{"anthropic-ratelimit-tokens-reset", "2020-01-01T00:00:00Z"}},
                 ANTHROPIC_OVERLOADED,
                 R"({"content":")" + ANTHROPIC_OVERLOADED_TEXT +
                     R"(","status":529,"retry_after":0})"),
      error_case(
          "OverloadedNoHint", "anthropic", 529, {}, ANTHROPIC_OVERLOADED,
          R"({"content":")" + ANTHROPIC_OVERLOADED_TEXT + R"(","status":529})"),
      error_case(
          "HtmlGatewayRetryAfter", "openai", 503,
          {{"Retry-After", "120"}, {"Content-Type", "text/html"}},
          "<html><body>Service Unavailable</body></html>",
          R"({"content":"Provider Error: HTTP 503: Service Unavailable","status":503,"retry_after":120})"),
  };
  drive(cases, std::size(cases));
}

sent_answer whole_body(const std::string &body)
{
  return {200, {{"Content-Type", "application/json"}}, {body}};
}

sent_answer event_stream(std::vector<std::string> pieces)
{
  return {200, {}, std::move(pieces)};
}

const std::string CUT_SHORT =
    R"({ "error": "Provider error: the answer ended before it was complete" })";

const std::string ANTHROPIC_START = anthropic_event(
    "message_start",
    R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[],"usage":{"input_tokens":5,"output_tokens":1}}})");

// No text is lost, and a stream cut before its end is not passed off as a
// finished answer.
TEST_F(AnswerCasesTest, StreamsShowEveryTextAndTheirEnd)
{
  const answer_case cases[] = {
      // Reasoning models send delta content as parts: the text parts are
      // the text, the thinking is never shown.
      {"ArrayDeltas",
       "mistral",
       whole_body(
           R"({"choices":[{"index":0,"message":{"role":"assistant","content":[{"type":"thinking","thinking":[{"type":"text","text":"hmm"}]},{"type":"text","text":"The answer is 42."}]},"finish_reason":"stop"}]})"),
       R"({"content":"The answer is 42.","finish_reason":"stop"})",
       event_stream(
           {event(
                R"({"choices":[{"index":0,"delta":{"role":"assistant","content":[{"type":"thinking","thinking":[{"type":"text","text":"hmm"}]}]}}]})"),
            event(
                R"({"choices":[{"index":0,"delta":{"content":[{"type":"text","text":"The answer "},{"type":"text","text":"is 42."}]}}]})"),
            event(
                R"({"choices":[{"index":0,"delta":{"content":""},"finish_reason":"stop"}]})"),
            event("[DONE]")}),
       {"The answer is 42."},
       R"({"content":"The answer is 42.","finish_reason":"stop"})"},
      {"StringThenArrayDeltas",
       "mistral",
       whole_body(
           R"({"choices":[{"message":{"content":"Per the docs, yes."},"finish_reason":"stop"}]})"),
       R"({"content":"Per the docs, yes.","finish_reason":"stop"})",
       event_stream(
           {event(
                R"({"choices":[{"index":0,"delta":{"content":"Per the docs, "}}]})"),
            event(
                R"({"choices":[{"index":0,"delta":{"content":[{"type":"text","text":"yes."}]},"finish_reason":"stop"}]})"),
            event("[DONE]")}),
       {"Per the docs, ", "yes."},
       R"({"content":"Per the docs, yes.","finish_reason":"stop"})"},
      // The body ends cleanly, but without a finish_reason or [DONE].
      {"OpenAiCutShort",
       "openai",
       whole_body(
           R"({"choices":[{"message":{"content":"Half"},"finish_reason":"stop"}]})"),
       R"({"content":"Half","finish_reason":"stop"})",
       event_stream(
           {event(R"({"choices":[{"index":0,"delta":{"content":"Ha"}}]})"),
            event(R"({"choices":[{"index":0,"delta":{"content":"lf"}}]})")}),
       {"Ha", "lf"},
       CUT_SHORT},
      // [DONE] alone ends a stream, as some servers send no finish_reason.
      {"OpenAiDoneWithoutFinishReason",
       "openai",
       whole_body(R"({"choices":[{"message":{"content":"ok"}}]})"),
       R"({"content":"ok"})",
       event_stream(
           {event(R"({"choices":[{"index":0,"delta":{"content":"ok"}}]})"),
            event("[DONE]")}),
       {"ok"},
       R"({"content":"ok"})"},
      // A request with the legacy "functions" gets its call back, assembled
      // from its fragments when streamed.
      {"FunctionCall",
       "openai",
       whole_body(
           R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"function_call":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}},"finish_reason":"function_call"}]})"),
       R"({"content":"","function_call":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"},"finish_reason":"function_call"})",
       event_stream(
           {event(
                R"({"choices":[{"index":0,"delta":{"role":"assistant","content":null,"function_call":{"name":"get_weather","arguments":""}}}]})"),
            event(
                R"({"choices":[{"index":0,"delta":{"function_call":{"arguments":"{\"city\":"}}}]})"),
            event(
                R"({"choices":[{"index":0,"delta":{"function_call":{"arguments":"\"Oslo\"}"}},"finish_reason":"function_call"}]})"),
            event("[DONE]")}),
       {},
       R"({"content":"","function_call":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"},"finish_reason":"function_call"})"},
      // A stop reason without message_stop is still a cut answer.
      {"AnthropicCutShort",
       "anthropic",
       whole_body(
           R"({"type":"message","content":[{"type":"text","text":"Hi"}],"stop_reason":"end_turn"})"),
       R"({"content":"Hi","finish_reason":"stop"})",
       event_stream(
           {ANTHROPIC_START,
            anthropic_event(
                "content_block_start",
                R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
            anthropic_event(
                "content_block_delta",
                R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})"),
            anthropic_event(
                "message_delta",
                R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})")}),
       {"Hi"},
       CUT_SHORT},
      // An event stream served under another type is still read as one,
      // whether its first bytes come together or in pieces too short to
      // tell.
      {"EventStreamServedAsJson",
       "openai",
       whole_body(
           R"({"choices":[{"message":{"content":"Hi"},"finish_reason":"stop"}]})"),
       R"({"content":"Hi","finish_reason":"stop"})",
       {200,
        {{"Content-Type", "application/json"}},
        {event(R"({"choices":[{"index":0,"delta":{"content":"H"}}]})"),
         event(
             R"({"choices":[{"index":0,"delta":{"content":"i"},"finish_reason":"stop"}]})"),
         event("[DONE]")}},
       {"H", "i"},
       R"({"content":"Hi","finish_reason":"stop"})"},
      {"UntypedStreamStartingInPieces",
       "anthropic",
       whole_body(
           R"({"type":"message","content":[{"type":"text","text":"Yo"}],"stop_reason":"end_turn"})"),
       R"({"content":"Yo","finish_reason":"stop"})",
       {200,
        {{"Content-Type", "text/plain"}},
        {"\n", ": ping\n\n", "ev", "ent: message_start\n",
         R"(data: {"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[]}})"
         "\n\n",
         anthropic_event(
             "content_block_start",
             R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
         anthropic_event(
             "content_block_delta",
             R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Yo"}})"),
         anthropic_event(
             "message_delta",
             R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"),
         anthropic_event("message_stop", R"({"type":"message_stop"})")},
        20},
       {"Yo"},
       R"({"content":"Yo","finish_reason":"stop"})"},
      // A JSON answer to a streamed request stays one reply.
      {"JsonAnswerToAStreamedRequest",
       "openai",
       whole_body(R"({"choices":[{"message":{"content":"data: x"}}]})"),
       R"({"content":"data: x"})",
       {200,
        {{"Content-Type", "text/plain"}},
        {"\n ", R"({"choices":[{"message":{"content":"data: x"}}]})"},
        20},
       {},
       R"({"content":"data: x"})"},
      // A server that cuts text by UTF-16 units splits a character between
      // two chunks: the halves are joined, in the deltas and the text.
      {"SurrogatePairSplitAcrossChunks",
       "openai",
       whole_body(
           R"({"choices":[{"message":{"content":"A\ud83d\ude00B"},"finish_reason":"stop"}]})"),
       R"({"content":"A😀B","finish_reason":"stop"})",
       event_stream(
           {event(R"({"choices":[{"index":0,"delta":{"content":"A\ud83d"}}]})"),
            event(
                R"({"choices":[{"index":0,"delta":{"content":"\ude00B"},"finish_reason":"stop"}]})"),
            event("[DONE]")}),
       {"A😀", "B"},
       R"({"content":"A😀B","finish_reason":"stop"})"},
      {"AnthropicSurrogatePairSplit",
       "anthropic",
       whole_body(
           R"({"type":"message","content":[{"type":"text","text":"\ud83d\ude00!"}],"stop_reason":"end_turn"})"),
       R"({"content":"😀!","finish_reason":"stop"})",
       event_stream(
           {anthropic_event(
                "message_start",
                R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[]}})"),
            anthropic_event(
                "content_block_start",
                R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
            anthropic_event(
                "content_block_delta",
                R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\ud83d"}})"),
            anthropic_event(
                "content_block_delta",
                R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\ude00!"}})"),
            anthropic_event(
                "message_delta",
                R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"),
            anthropic_event("message_stop", R"({"type":"message_stop"})")}),
       {"😀", "!"},
       R"({"content":"😀!","finish_reason":"stop"})"},
      // A first half that nothing completes stays what it was: U+FFFD.
      {"LoneFirstHalfAtTheEnd",
       "openai",
       whole_body(
           R"({"choices":[{"message":{"content":"A\ud83d"},"finish_reason":"stop"}]})"),
       R"({"content":"A�","finish_reason":"stop"})",
       event_stream(
           {event(R"({"choices":[{"index":0,"delta":{"content":"A"}}]})"),
            event(
                R"({"choices":[{"index":0,"delta":{"content":"\ud83d"},"finish_reason":"stop"}]})"),
            event("[DONE]")}),
       {"A", "�"},
       R"({"content":"A�","finish_reason":"stop"})"},
  };
  drive(cases, std::size(cases));
}

// The token counts the provider reported reach the client, whichever
// dialect and member they came in; an answer without them gets no member.
TEST_F(AnswerCasesTest, UsageReachesTheClient)
{
  const answer_case cases[] = {
      // Cached tokens are named apart; "usage": null in the chunks before
      // the counts changes nothing.
      {"OpenAiWithCachedTokens",
       "openai",
       whole_body(
           R"({"choices":[{"message":{"content":"Hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":3,"prompt_tokens_details":{"cached_tokens":8}}})"),
       R"({"content":"Hi","finish_reason":"stop","usage":{"input_tokens":12,"output_tokens":3,"cached_tokens":8}})",
       event_stream(
           {event(
                R"({"choices":[{"index":0,"delta":{"content":"Hi"}}],"usage":null})"),
            event(
                R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":null})"),
            event(
                R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3,"prompt_tokens_details":{"cached_tokens":8}}})"),
            event("[DONE]")}),
       {"Hi"},
       R"({"content":"Hi","finish_reason":"stop","usage":{"input_tokens":12,"output_tokens":3,"cached_tokens":8}})"},
      // message_start has the input count, message_delta the running output
      // count; cache reads and writes together are the cached tokens.
      {"AnthropicStartAndDelta",
       "anthropic",
       whole_body(
           R"({"type":"message","content":[{"type":"text","text":"Hi"}],"stop_reason":"end_turn","usage":{"input_tokens":5,"output_tokens":7,"cache_read_input_tokens":4,"cache_creation_input_tokens":2}})"),
       R"({"content":"Hi","finish_reason":"stop","usage":{"input_tokens":5,"output_tokens":7,"cached_tokens":6}})",
       event_stream(
           {anthropic_event(
                "message_start",
                R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[],"usage":{"input_tokens":5,"output_tokens":1,"cache_read_input_tokens":4,"cache_creation_input_tokens":2}}})"),
            anthropic_event(
                "content_block_start",
                R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
            anthropic_event(
                "content_block_delta",
                R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})"),
            anthropic_event("content_block_stop",
                            R"({"type":"content_block_stop","index":0})"),
            anthropic_event(
                "message_delta",
                R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":7}})"),
            anthropic_event("message_stop", R"({"type":"message_stop"})")}),
       {"Hi"},
       R"({"content":"Hi","finish_reason":"stop","usage":{"input_tokens":5,"output_tokens":7,"cached_tokens":6}})"},
      // Groq's streams carry the counts in x_groq.
      {"GroqCountsInXGroq",
       "groq",
       whole_body(
           R"({"choices":[{"message":{"content":"Hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":6,"completion_tokens":2},"x_groq":{"id":"req_1"}})"),
       R"({"content":"Hi","finish_reason":"stop","usage":{"input_tokens":6,"output_tokens":2}})",
       event_stream(
           {event(
                R"({"choices":[{"index":0,"delta":{"content":"Hi"}}],"x_groq":{"id":"req_1"}})"),
            event(
                R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"x_groq":{"id":"req_1","usage":{"prompt_tokens":6,"completion_tokens":2}}})"),
            event("[DONE]")}),
       {"Hi"},
       R"({"content":"Hi","finish_reason":"stop","usage":{"input_tokens":6,"output_tokens":2}})"},
  };
  drive(cases, std::size(cases));
}

// A failed model list says the same in its error object.
TEST_F(AnswerCasesTest, ModelListErrorCarriesStatusAndRetryHint)
{
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  fake_answer limited;
  limited.status = 429;
  limited.headers = {{"Retry-After", "30"}};
  limited.body = R"({"error":{"message":"Too many requests"}})";
  ASSERT_TRUE(fake_->script("GET", "/v1/models", limited));
  const frames got =
      exchange(*daemon, R"({"provider":"openai","list_models":true})");
  EXPECT_EQ(
      got.payloads,
      std::vector<std::string>{
          R"({ "error": "Provider error: HTTP 429: Too many requests", "status": 429, "retry_after": 30 })"});
  EXPECT_EQ(daemon->stop(), 0);
}

}  // namespace
