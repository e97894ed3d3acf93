// The reply to a translated chat, from answers in the shapes providers
// document: text in content parts and blocks, tool calls, refusals, stop
// reasons, and the many shapes of an error.
#include "reply/chat_reply.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstring>
#include <string>

#include "common/json_reader.h"
#include "common/limits.h"
#include "dialects/anthropic_messages/answer_scan.h"
#include "dialects/dialect.h"
#include "dialects/openai_chat/answer_scan.h"
#include "providers/providers.h"
#include "reply/provider_answer.h"
#include "scoped_json.h"

namespace {

struct reply_case {
  const char *name;
  const char *provider;
  long status;
  std::string answer;
  std::string payload;
  double retry_after = NO_RETRY_HINT;
};

// The reply's "content", which the audit record must show as "response".
std::string content_of(const std::string &payload)
{
  scoped_json reply(payload.c_str());
  json_object *content = nullptr;
  if (!json_object_object_get_ex(reply.get(), "content", &content)) return "?";
  return std::string(json_object_get_string(content),
                     static_cast<size_t>(json_object_get_string_len(content)));
}

void expect_replies(const reply_case *cases, size_t count)
{
  for (size_t i = 0; i < count; i++) {
    const reply_case &c = cases[i];
    SCOPED_TRACE(c.name);
    client_reply reply;
    ASSERT_EQ(
        build_chat_reply(find_provider(c.provider), c.status, c.answer.data(),
                         c.answer.size(), &reply, c.retry_after),
        outcome::ok);
    ASSERT_TRUE(reply.payload);
    const std::string payload(reply.payload.data(), reply.payload.len);
    EXPECT_EQ(payload, c.payload);
    ASSERT_TRUE(reply.audit_response);
    EXPECT_EQ(
        std::string(reply.audit_response.data(), reply.audit_response.len),
        content_of(payload));
  }
}

// Chat-completions answers (OpenAI and the rows that speak its form).
const reply_case chat_cases[] = {
    {"PlainText", "openai", 200,
     R"({"id":"chatcmpl-1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"Oslo\/Bergen","refusal":null},"logprobs":null,"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":3}})",
     R"({"content":"Oslo\/Bergen","finish_reason":"stop","usage":{"input_tokens":9,"output_tokens":3}})"},
    // A tool call: no text, never the raw answer.
    {"ToolCall", "openai", 200,
     R"({"id":"chatcmpl-2","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_w1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}}],"refusal":null},"finish_reason":"tool_calls"}]})",
     R"({"content":"","tool_calls":[{"id":"call_w1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}}],"finish_reason":"tool_calls"})"},
    // Parallel calls keep their order; a call without "type" (Mistral) gets
    // it, its "index" stays, and an object as arguments becomes its text.
    {"ParallelToolCalls", "mistral", 200,
     R"({"choices":[{"index":0,"message":{"role":"assistant","content":"","tool_calls":[{"id":"a1","function":{"name":"f","arguments":{"x":1}},"index":0},{"id":"a2","type":"function","function":{"name":"g","arguments":"{}"},"index":1},"junk",{"id":"a3"}]},"finish_reason":"tool_calls"}]})",
     R"({"content":"","tool_calls":[{"id":"a1","type":"function","function":{"name":"f","arguments":"{\"x\":1}"},"index":0},{"id":"a2","type":"function","function":{"name":"g","arguments":"{}"},"index":1}],"finish_reason":"tool_calls"})"},
    // What a client must send back with the call stays with it.
    {"ToolCallKeepsExtraContent", "gemini", 200,
     R"({"choices":[{"message":{"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"now"},"id":"c1","type":"function","extra_content":{"google":{"thought_signature":"sig"}}}]},"finish_reason":"tool_calls"}]})",
     R"({"content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"now","arguments":"{}"},"extra_content":{"google":{"thought_signature":"sig"}}}],"finish_reason":"tool_calls"})"},
    {"EmptyToolCallsLeftOut", "groq", 200,
     R"({"choices":[{"message":{"content":"hi","tool_calls":[]},"finish_reason":"stop"}]})",
     R"({"content":"hi","finish_reason":"stop"})"},
    {"Refusal", "openai", 200,
     R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"refusal":"I can't help with that."},"finish_reason":"stop"}]})",
     R"({"content":"","refusal":"I can't help with that.","finish_reason":"stop"})"},
    // Text parts joined in order; other parts (an image, thinking) skipped.
    {"ContentParts", "mistral", 200,
     R"({"choices":[{"message":{"role":"assistant","content":[{"type":"thinking","thinking":[{"type":"text","text":"hidden"}]},{"type":"text","text":"Part one. "},{"type":"image_url","image_url":{"url":"x"}},{"type":"text","text":"Part two."},{"text":"untyped"}]},"finish_reason":"stop"}]})",
     R"({"content":"Part one. Part two.","finish_reason":"stop"})"},
    // A reasoning model that spent its tokens thinking: no text, and why.
    {"ReasoningOnlyLength", "openrouter", 200,
     R"({"choices":[{"message":{"role":"assistant","content":null,"reasoning":"Let me think"},"finish_reason":"length"}]})",
     R"({"content":"","finish_reason":"length"})"},
    {"ReasoningContentEmptyText", "together", 200,
     R"({"choices":[{"message":{"role":"assistant","content":"","reasoning_content":"..."},"finish_reason":"length"}]})",
     R"({"content":"","finish_reason":"length"})"},
    {"OnlyFirstChoice", "x", 200,
     R"({"choices":[{"message":{"content":"one"}},{"message":{"content":"two"}}]})",
     R"({"content":"one"})"},
    {"NumberContentAsText", "openai", 200,
     R"({"choices":[{"message":{"content":42}}]})", R"({"content":"42"})"},
    // A NUL in the text is kept with the rest.
    {"NulKept", "openai", 200,
     R"({"choices":[{"message":{"content":"a\u0000b"}}]})",
     R"({"content":"a\u0000b"})"},
    // An error status does not hide an answer in the usual shape.
    {"ErrorStatusWithChoicesStillRead", "openai", 500,
     R"({"choices":[{"message":{"content":"still read"}}]})",
     R"({"content":"still read","status":500})"},
    // The shape follows the row: content blocks mean nothing here.
    {"BlocksNotReadForChatRows", "openai", 200,
     R"({"content":[{"type":"text","text":"x"}]})",
     R"({"content":"{\"content\":[{\"type\":\"text\",\"text\":\"x\"}]}"})"},
};

TEST(ChatReplyTest, ChatCompletionsAnswers)
{
  expect_replies(chat_cases, std::size(chat_cases));
}

// Messages answers (Anthropic).
const reply_case messages_cases[] = {
    {"ThinkingThenText", "anthropic", 200,
     R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[{"type":"thinking","thinking":"Two and two...","signature":"EqQBCgIYAhIM"},{"type":"text","text":"It is 4."}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":20,"output_tokens":50}})",
     R"({"content":"It is 4.","finish_reason":"stop","usage":{"input_tokens":20,"output_tokens":50}})"},
    {"RedactedThinking", "anthropic", 200,
     R"({"type":"message","content":[{"type":"redacted_thinking","data":"EmwKAhgBEgy3va3p"},{"type":"text","text":"Done."}],"stop_reason":"end_turn"})",
     R"({"content":"Done.","finish_reason":"stop"})"},
    // A cited answer comes in several blocks that read as one text.
    {"SeveralTextBlocks", "anthropic", 200,
     R"({"type":"message","content":[{"type":"text","text":"The sky is "},{"type":"text","text":"blue","citations":[{"type":"char_location","cited_text":"The sky is blue.","document_index":0,"document_title":"Notes","start_char_index":0,"end_char_index":16}]},{"type":"text","text":"."}],"stop_reason":"end_turn"})",
     R"({"content":"The sky is blue.","finish_reason":"stop"})"},
    {"TextThenToolUse", "anthropic", 200,
     R"({"type":"message","content":[{"type":"text","text":"Checking."},{"type":"tool_use","id":"toolu_01","name":"get_weather","input":{"location":"Oslo","unit":"c/f"}}],"stop_reason":"tool_use"})",
     R"({"content":"Checking.","tool_calls":[{"id":"toolu_01","type":"function","function":{"name":"get_weather","arguments":"{\"location\":\"Oslo\",\"unit\":\"c\/f\"}"}}],"finish_reason":"tool_calls"})"},
    {"ParallelToolUse", "anthropic", 200,
     R"({"content":[{"type":"tool_use","id":"t1","name":"a","input":{}},{"type":"tool_use","id":"t2","name":"b","input":{"n":[1,2]}}],"stop_reason":"tool_use"})",
     R"({"content":"","tool_calls":[{"id":"t1","type":"function","function":{"name":"a","arguments":"{}"}},{"id":"t2","type":"function","function":{"name":"b","arguments":"{\"n\":[1,2]}"}}],"finish_reason":"tool_calls"})"},
    {"MaxTokens", "anthropic", 200,
     R"({"content":[{"type":"thinking","thinking":"long...","signature":"s"}],"stop_reason":"max_tokens"})",
     R"({"content":"","finish_reason":"length"})"},
    {"StopSequence", "anthropic", 200,
     R"({"content":[{"type":"text","text":"a"}],"stop_reason":"stop_sequence","stop_sequence":"END"})",
     R"({"content":"a","finish_reason":"stop"})"},
    {"RefusalStop", "anthropic", 200,
     R"({"content":[],"stop_reason":"refusal"})",
     R"({"content":"","finish_reason":"content_filter"})"},
    // A reason with no counterpart is passed on as it is.
    {"UnknownStopReasonKept", "anthropic", 200,
     R"({"content":[{"type":"text","text":"so far"}],"stop_reason":"pause_turn"})",
     R"({"content":"so far","finish_reason":"pause_turn"})"},
    {"ChoicesNotReadForMessagesRows", "anthropic", 200,
     R"({"choices":[{"message":{"content":"x"}}]})",
     R"({"content":"{\"choices\":[{\"message\":{\"content\":\"x\"}}]}"})"},
};

TEST(ChatReplyTest, MessagesAnswers)
{
  expect_replies(messages_cases, std::size(messages_cases));
}

const std::string NGINX_502 =
    "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
    "<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>nginx</center>"
    "\r\n</body>\r\n</html>\r\n";

// An "error" member keeps its long-standing text; other error answers name
// the status and the message from wherever the provider put it.
const reply_case error_cases[] = {
    {"GroqErrorMember", "groq", 401,
     R"({"error":{"message":"Invalid API Key","type":"invalid_request_error","code":"invalid_api_key"}})",
     R"({"content":"Provider Error: { \"message\": \"Invalid API Key\", \"type\": \"invalid_request_error\", \"code\": \"invalid_api_key\" }","status":401})"},
    {"AnthropicErrorMember", "anthropic", 529,
     R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
     R"({"content":"Provider Error: { \"type\": \"overloaded_error\", \"message\": \"Overloaded\" }","status":529})"},
    {"ErrorStringKeepsQuotes", "openai", 429, R"({"error":"quota"})",
     R"({"content":"Provider Error: \"quota\"","status":429})"},
    {"ErrorMemberEvenWithSuccess", "openai", 200,
     R"({"error":{"code":1},"choices":[{"message":{"content":"x"}}]})",
     R"({"content":"Provider Error: { \"code\": 1 }"})"},
    {"NullErrorIgnored", "openai", 200,
     R"({"error":null,"choices":[{"message":{"content":"fine"}}]})",
     R"({"content":"fine"})"},
    {"MistralMessage", "mistral", 401,
     R"({"message":"Unauthorized","request_id":"5c1f"})",
     R"({"content":"Provider Error: HTTP 401: Unauthorized","status":401})"},
    {"MistralDetail", "mistral", 401, R"({"detail":"Unauthorized"})",
     R"({"content":"Provider Error: HTTP 401: Unauthorized","status":401})"},
    {"GeminiErrorArray", "gemini", 400,
     R"([{"error":{"code":400,"message":"API key not valid. Please pass a valid API key.","status":"INVALID_ARGUMENT"}}])",
     R"({"content":"Provider Error: HTTP 400: API key not valid. Please pass a valid API key.","status":400})"},
    // A detail that is not a string: the body itself, on one line.
    {"ValidationDetailArray", "mistral", 422,
     "{\"detail\": [{\"loc\": [\"body\", \"model\"],\n \"msg\": \"Field "
     "required\"}]}",
     R"({"content":"Provider Error: HTTP 422: {\"detail\": [{\"loc\": [\"body\", \"model\"], \"msg\": \"Field required\"}]}","status":422})"},
    {"HtmlPage", "openai", 502, NGINX_502,
     R"({"content":"Provider Error: HTTP 502: 502 Bad Gateway 502 Bad Gateway nginx","status":502})"},
    {"EmptyBody", "anthropic", 503, "",
     R"({"content":"Provider Error: HTTP 503","status":503})"},
    {"BlankBody", "openai", 500, " \r\n ",
     R"({"content":"Provider Error: HTTP 500","status":500})"},
    // Success with nothing known in it: the answer as it came.
    {"SuccessUnknownShapeRaw", "openai", 200, R"({"object":"list"})",
     R"({"content":"{\"object\":\"list\"}"})"},
    {"SuccessHtmlRaw", "openai", 200, "<p>hi</p>",
     R"({"content":"<p>hi<\/p>"})"},
    {"SuccessEmpty", "openai", 200, "", R"({"content":""})"},
    // A byte that starts no character becomes U+FFFD, in the reply and in
    // the text the audit record shows alike.
    {"SuccessInvalidUtf8Repaired", "openai", 200, "</\xe8tml>",
     "{\"content\":\"<\\/\xef\xbf\xbdtml>\"}"},
    {"EmptyChoicesRaw", "openai", 200, R"({"choices":[]})",
     R"({"content":"{\"choices\":[]}"})"},
    // No status known: read as a success.
    {"UnknownStatusRaw", "openai", 0, "plain", R"({"content":"plain"})"},
    // The wait the headers asked for follows the status, in seconds.
    {"RetryAfter", "openai", 429, R"({"error":"quota"})",
     R"({"content":"Provider Error: \"quota\"","status":429,"retry_after":1.5})",
     1.5},
    {"RetryAfterWhole", "anthropic", 503, "",
     R"({"content":"Provider Error: HTTP 503","status":503,"retry_after":20})",
     20},
    // Counts come before the status, each in the provider's own text.
    {"UsageThenStatus", "openai", 500,
     R"({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tokens":123456789012345678901234567890,"completion_tokens":2.50,"prompt_tokens_details":{"cached_tokens":"7"}}})",
     R"({"content":"x","usage":{"input_tokens":123456789012345678901234567890,"output_tokens":2.50,"cached_tokens":"7"},"status":500,"retry_after":0})",
     0},
};

TEST(ChatReplyTest, ErrorAnswers)
{
  expect_replies(error_cases, std::size(error_cases));
}

// However long the message, the text stays within REPLY_TEXT_MAX - 1 bytes
// and never ends inside a character: after the 26 bytes of "Provider Error:
// HTTP 400: " a plain cut would keep half of a two-byte character.
TEST(ChatReplyTest, LongErrorTextsAreCutBetweenCharacters)
{
  std::string accents;
  for (int i = 0; i < 1000; i++) accents += "\xc3\xa9";
  const std::string answers[] = {
      R"({"message":")" + accents + R"("})",
      "<html><body><p>" + accents + "</p></body></html>",
  };
  for (const std::string &answer : answers) {
    SCOPED_TRACE(answer.substr(0, 20));
    client_reply reply;
    ASSERT_EQ(build_chat_reply(find_provider("mistral"), 400, answer.data(),
                               answer.size(), &reply),
              outcome::ok);
    ASSERT_TRUE(reply.audit_response);
    const std::string text(reply.audit_response.data(),
                           reply.audit_response.len);
    const std::string start = "Provider Error: HTTP 400: \xc3\xa9";
    ASSERT_EQ(text.compare(0, start.size(), start), 0) << text;
    // The prefix and 498 whole characters.
    EXPECT_EQ(text.size(), REPLY_TEXT_MAX - 2);
    EXPECT_EQ(text.substr(text.size() - 2), "\xc3\xa9");
  }
}

// Usage comes from the same parse, with the provider's own values.
TEST(ChatReplyTest, UsageFromTheSameAnswer)
{
  const std::string answer =
      R"({"content":[{"type":"text","text":"hi"}],"stop_reason":"end_turn",)"
      R"("usage":{"input_tokens":3,"output_tokens":1,"cache_read_input_tokens":50}})";
  client_reply reply;
  ASSERT_EQ(build_chat_reply(find_provider("anthropic"), 200, answer.data(),
                             answer.size(), &reply),
            outcome::ok);
  ASSERT_NE(reply.usage, nullptr);
  EXPECT_STREQ(
      json_object_to_json_string_ext(reply.usage.get(), JSON_C_TO_STRING_PLAIN),
      R"({"token_in":3,"token_out":1,"token_cached":50})");

  // Two cache counts whose sum passes 64 bits give the bound, whichever way
  // the answer is read (the second is not scanned: its text is an escape).
  const std::string huge_counts[] = {
      R"({"content":[],"usage":{"input_tokens":1,"output_tokens":1,)"
      R"("cache_read_input_tokens":9223372036854775807,"cache_creation_input_tokens":1}})",
      R"({"content":[{"type":"te\u0078t","text":""}],"usage":{"input_tokens":1,"output_tokens":1,)"
      R"("cache_read_input_tokens":-9223372036854775807,"cache_creation_input_tokens":-2}})",
  };
  const char *const huge_usage[] = {
      R"({"token_in":1,"token_out":1,"token_cached":9223372036854775807})",
      R"({"token_in":1,"token_out":1,"token_cached":-9223372036854775808})",
  };
  for (size_t i = 0; i < std::size(huge_counts); i++) {
    client_reply huge;
    ASSERT_EQ(
        build_chat_reply(find_provider("anthropic"), 200, huge_counts[i].data(),
                         huge_counts[i].size(), &huge),
        outcome::ok);
    ASSERT_NE(huge.usage, nullptr);
    EXPECT_STREQ(json_object_to_json_string_ext(huge.usage.get(),
                                                JSON_C_TO_STRING_PLAIN),
                 huge_usage[i]);
  }

  client_reply none;
  ASSERT_EQ(build_chat_reply(find_provider("openai"), 502, "<html/>", 7, &none),
            outcome::ok);
  EXPECT_EQ(none.usage, nullptr);
}

// An answer assembled elsewhere (from a stream) is read without bytes; when
// its shape is unknown its own JSON text stands for the raw answer.
TEST(ChatReplyTest, AlreadyParsedAnswer)
{
  struct parsed_case {
    const char *name;
    const char *answer;
    const char *payload;
  };
  const parsed_case cases[] = {
      {"ToolCall",
       R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})",
       R"({"content":"","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}],"finish_reason":"tool_calls"})"},
      {"UnknownShape", R"({"object":"chat.completion"})",
       R"({"content":"{\"object\":\"chat.completion\"}"})"},
  };
  for (const parsed_case &c : cases) {
    SCOPED_TRACE(c.name);
    scoped_json answer(c.answer);
    ASSERT_NE(answer.get(), nullptr);
    client_reply reply;
    ASSERT_EQ(build_chat_reply_from(find_provider("openai"), 200, answer.get(),
                                    nullptr, 0, &reply),
              outcome::ok);
    ASSERT_TRUE(reply.payload);
    EXPECT_EQ(std::string(reply.payload.data(), reply.payload.len), c.payload);
  }
}

// A chat-completions answer is scanned for the members its reply needs
// instead of parsed whole; anything unusual goes the whole-tree way. Both
// ways must give the same reply, audit text and usage, and the scan must
// take the ordinary answers (scanned) and refuse every text the strict
// reader refuses.
TEST(ChatReplyTest, ScannedAnswersReplyAsParsedOnes)
{
  struct scan_case {
    const char *name;
    const char *provider;
    std::string answer;
    bool scanned;
  };
  const std::string message = R"({"choices":[{"message":)";
  std::string deep_ok = "1", deep_refused = "1";
  // Inside the top object's member: the innermost value at the deepest
  // level the reader takes, and one level deeper.
  for (int i = 0; i < JSON_MAX_DEPTH - 2; i++) deep_ok = "[" + deep_ok + "]";
  deep_refused = "[" + deep_ok + "]";
  const scan_case cases[] = {
      {"Plain", "openai",
       R"({"id":"c","object":"chat.completion","created":1,"choices":[{"index":0,"message":{"role":"assistant","content":"Hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":10,"total_tokens":22}})",
       true},
      {"Escapes", "openai",
       message +
           R"({"content":"a\n\"b\/c\u00e9 \ud83d\ude00 \ud800 \udc00x \u0000 \\"}}]})",
       true},
      {"SpacesEverywhere", "groq",
       " \t\r\n{ \"choices\" : [ { \"message\" : { \"content\" : \"x\" } , "
       "\"finish_reason\" : \"stop\" } , 1 ] } \n",
       true},
      {"NullAndAbsentContent", "openai",
       message + R"({"content":null,"refusal":"no"},"finish_reason":7}]})",
       true},
      {"NoContent", "openai",
       message + R"({"refusal":1,"tool_calls":null,"function_call":"f"}}]})",
       true},
      {"CountsOfEveryShape", "openai",
       message +
           R"({"content":"x"}}],"usage":{"prompt_tokens":123456789012345678901234567890,"completion_tokens":-0,"prompt_tokens_details":{"cached_tokens":1.50E+2}}})",
       true},
      {"CountsAsStringsAndObjects", "openai",
       message +
           R"({"content":"x"}}],"usage":{"prompt_tokens":"12","completion_tokens":{"n":[1]},"prompt_tokens_details":{"cached_tokens":null}}})",
       true},
      {"CountMissing", "openai",
       message +
           R"({"content":"x"}}],"usage":{"prompt_tokens":1,"completion_tokens":null,"prompt_tokens_details":{"cached_tokens":3}}})",
       true},
      {"UsageNotAnObject", "openai",
       message + R"({"content":"x"}}],"usage":[{"prompt_tokens":1}]})", true},
      {"DetailsNotAnObject", "openai",
       message +
           R"({"content":"x"}}],"usage":{"prompt_tokens":1,"completion_tokens":2,"prompt_tokens_details":5}})",
       true},
      {"NullError", "openai",
       R"({"error":null,"choices":[{"message":{"content":"x"}}]})", true},
      {"OtherMembersTwiceOrEscaped", "openai",
       R"({"id":"a","id":"b","x":{"k\u0000":1,"k\u0000":2},"choices":[{"message":{"content":"x"}},{"message":"ignored"}]})",
       true},
      {"DeepestNestingTaken", "openai",
       R"({"x":)" + deep_ok + R"(,"choices":[{"message":{"content":"x"}}]})",
       true},
      {"MessagesThinkingThenText", "anthropic",
       R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[{"type":"thinking","thinking":"Two and two...","signature":"EqQB"},{"type":"text","text":"It is 4."}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":20,"output_tokens":50,"cache_read_input_tokens":7,"cache_creation_input_tokens":3}})",
       true},
      {"MessagesTextsJoined", "anthropic",
       R"({"content":[{"type":"text","text":"a\n\u00e9 "},{"text":"untyped","type":7},{"type":"text","text":5},{"type":"text","text":"b","citations":[{"type":"char_location"}]},{"type":"redacted_thinking","data":"x"},"junk"],"stop_reason":"pause_turn"})",
       true},
      {"MessagesEmptyAndOddCounts", "anthropic",
       R"({"content":[],"stop_reason":7,"usage":{"input_tokens":123456789012345678901234567890,"output_tokens":"2","cache_read_input_tokens":1.5,"cache_creation_input_tokens":4}})",
       true},
      {"MessagesNullErrorNoUsage", "anthropic",
       R"({"error":null,"content":[{"type":"text","text":"x"}],"stop_reason":"max_tokens","usage":{"input_tokens":1}})",
       true},
      // The whole tree reads these.
      {"MessagesToolUse", "anthropic",
       R"({"content":[{"type":"text","text":"x"},{"type":"tool_use","id":"t","name":"f","input":{}}]})",
       false},
      {"MessagesEscapedType", "anthropic",
       R"({"content":[{"type":"te\u0078t","text":"x"}]})", false},
      {"MessagesTextTwice", "anthropic",
       R"({"content":[{"type":"text","text":"x","text":"y"}]})", false},
      {"MessagesManyTextBlocks", "anthropic",
       R"({"content":[{"type":"text","text":"1"},{"type":"text","text":"2"},{"type":"text","text":"3"},{"type":"text","text":"4"},{"type":"text","text":"5"},{"type":"text","text":"6"},{"type":"text","text":"7"},{"type":"text","text":"8"},{"type":"text","text":"9"}]})",
       false},
      {"MessagesContentNotAnArray", "anthropic", R"({"content":"x"})", false},
      {"MessagesErrorMember", "anthropic",
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"},"content":[]})",
       false},
      {"MessagesBadBlock", "anthropic",
       R"({"content":[{"type":"text","text":"x"},{"a":01}]})", false},
      {"ErrorMember", "openai",
       R"({"error":{"message":"m"},"choices":[{"message":{"content":"x"}}]})",
       false},
      {"ToolCalls", "openai",
       message + R"({"content":null,"tool_calls":[]}}]})", false},
      {"FunctionCall", "openai",
       message + R"({"function_call":{"name":"f"}}}]})", false},
      {"ContentParts", "mistral",
       message + R"({"content":[{"type":"text","text":"x"}]}}]})", false},
      {"ContentNumber", "openai", message + R"({"content":42}}]})", false},
      {"ContentTwice", "openai",
       message + R"({"content":"a","content":"b"}}]})", false},
      {"ChoicesTwice", "openai",
       R"({"choices":[{"message":{"content":"a"}}],"choices":[{"message":{"content":"b"}}]})",
       false},
      {"UsageTwice", "openai",
       message +
           R"({"content":"x"}}],"usage":{"prompt_tokens":1,"completion_tokens":2},"usage":{}})",
       false},
      {"EscapedName", "openai", message + R"({"con\u0074ent":"x"}}]})", false},
      {"NulInName", "openai", message + R"({"content\u0000x":"x"}}]})", false},
      {"EmptyChoices", "openai", R"({"choices":[]})", false},
      {"ChoiceNotAnObject", "openai", R"({"choices":["x"]})", false},
      {"MessageNotAnObject", "openai", message + R"("x"}]})", false},
      {"NoMessage", "openai", R"({"choices":[{"text":"x"}]})", false},
      {"TopArray", "openai", "[" + message + R"({"content":"x"}}]}])", false},
      {"MessagesRow", "anthropic", message + R"({"content":"x"}}]})", false},
      {"OllamaRow", "ollama", message + R"({"content":"x"}}]})", false},
      // Not strict JSON: the raw answer, whatever the scan would find.
      {"TrailingComma", "openai", message + R"({"content":"x",}}]})", false},
      {"LeadingZero", "openai", message + R"({"content":"x"}}],"n":01})",
       false},
      {"BareFraction", "openai", message + R"({"content":"x"}}],"n":1.})",
       false},
      {"EmptyExponent", "openai", message + R"({"content":"x"}}],"n":1e})",
       false},
      {"SingleQuotes", "openai", message + R"({"content":'x'}}]})", false},
      {"RawControlByte", "openai", message + "{\"content\":\"a\tb\"}}]}",
       false},
      {"ControlByteAfterABlock", "openai",
       message + "{\"content\":\"" + std::string(20, 'a') + "\x01\"}}]}",
       false},
      {"InvalidUtf8AfterABlock", "openai",
       message + "{\"content\":\"" + std::string(16, 'a') + "\xe2\x82\"}}]}",
       false},
      {"BadEscape", "openai", message + R"({"content":"\x"}}]})", false},
      {"ShortUnicodeEscape", "openai", message + R"({"content":"\u12"}}]})",
       false},
      {"InvalidUtf8Elsewhere", "openai",
       "{\"id\":\"\xc0\xaf\"," + message.substr(1) + R"({"content":"x"}}]})",
       false},
      {"SurrogateBytes", "openai",
       message + "{\"content\":\"\xed\xa0\x80\"}}]}", false},
      {"FormFeedAsSpace", "openai", message + "{\"content\":\"x\"}}]}\f",
       false},
      {"TextAfter", "openai", message + R"({"content":"x"}}]}{})", false},
      {"Unfinished", "openai", message + R"({"content":"x"}}])", false},
      {"BadWord", "openai", message + R"({"content":nul}}]})", false},
      {"TooDeep", "openai",
       R"({"x":)" + deep_refused +
           R"(,"choices":[{"message":{"content":"x"}}]})",
       false},
  };
  for (const scan_case &c : cases) {
    SCOPED_TRACE(c.name);
    const provider_entry *row = find_provider(c.provider);
    ASSERT_NE(row, nullptr);
    chat_answer_spans spans;
    messages_answer_spans messages_spans;
    const bool reads_messages = strcmp(c.provider, "anthropic") == 0;
    const bool scans =
        reads_messages
            ? scan_messages_answer(c.answer.data(), c.answer.size(),
                                   &messages_spans)
            : scan_chat_answer(c.answer.data(), c.answer.size(), &spans);
    json_ptr parsed;
    const outcome read = read_json(c.answer.data(), c.answer.size(), &parsed);
    if (scans) {
      EXPECT_EQ(read, outcome::ok);
    }
    for (long status : {200L, 429L}) {
      client_reply scanned, whole;
      ASSERT_EQ(build_chat_reply(row, status, c.answer.data(), c.answer.size(),
                                 &scanned, 2),
                outcome::ok);
      ASSERT_EQ(
          build_chat_reply_from(row, status, parsed.get(), c.answer.data(),
                                c.answer.size(), &whole, 2),
          outcome::ok);
      EXPECT_EQ(std::string(scanned.payload.data(), scanned.payload.len),
                std::string(whole.payload.data(), whole.payload.len));
      EXPECT_EQ(
          std::string(scanned.audit_response.data(),
                      scanned.audit_response.len),
          std::string(whole.audit_response.data(), whole.audit_response.len));
      const auto usage_text = [](const json_ptr &usage) {
        return std::string(usage == nullptr
                               ? "none"
                               : json_object_to_json_string_ext(
                                     usage.get(), JSON_C_TO_STRING_PLAIN));
      };
      EXPECT_EQ(usage_text(scanned.usage), usage_text(whole.usage));
    }
    // Whether the scan was the way taken: the row decides too.
    EXPECT_EQ(scans && dialect_of(row).scan_answer != nullptr, c.scanned);
  }
}

// Answers are bytes with a length: nothing after them is read, and a
// number at the very end still counts as complete JSON.
TEST(ProviderAnswerTest, ParsesExactlyTheGivenBytes)
{
  const auto parsed = [](const char *bytes, size_t len) {
    json_ptr answer;
    EXPECT_EQ(parse_answer(bytes, len, &answer), outcome::ok);
    return answer;
  };
  const std::string bytes = R"({"a":1}garbage)";
  EXPECT_NE(parsed(bytes.data(), 7), nullptr);
  EXPECT_EQ(parsed(bytes.data(), 5), nullptr);
  const json_ptr number = parsed("12345", 3);
  ASSERT_NE(number, nullptr);
  EXPECT_EQ(json_object_get_int(number.get()), 123);
  EXPECT_EQ(parsed("", 0), nullptr);
  EXPECT_EQ(parsed(nullptr, 0), nullptr);
}

TEST(ProviderAnswerTest, PlainTextCut)
{
  struct cut_case {
    const char *name;
    std::string bytes;
    size_t cap;
    std::string text;
  };
  const cut_case cases[] = {
      {"TagsAndWhiteSpace", "<h1>Bad\tGateway</h1>\n<p> try  later </p>", 100,
       "Bad Gateway try later"},
      {"LessThanInTextKept", "a < b <3", 100, "a < b <3"},
      {"UnclosedTagDropped", "text <div class=", 100, "text"},
      {"ControlBytesAsSpace",
       std::string("a\0b\x7f"
                   "c",
                   5),
       100, "a b c"},
      {"CutNotOnTheSpace", "abc def", 4, "abc"},
      {"CutBeforeAPartialCharacter", "ab\xc3\xa9", 3, "ab"},
      {"Nothing", "<br/> \n", 100, ""},
      {"InvalidBytesAsReplacement", "a\xff b\xc0\xaf", 100,
       "a\xef\xbf\xbd b\xef\xbf\xbd\xef\xbf\xbd"},
      {"CutNeverSplitsAReplacement", "ab\xff", 4, "ab"},
  };
  for (const cut_case &c : cases) {
    SCOPED_TRACE(c.name);
    char out[REPLY_TEXT_MAX];
    const size_t len =
        plain_text_cut(c.bytes.data(), c.bytes.size(), out, c.cap);
    EXPECT_EQ(std::string(out, len), c.text);
  }
}

}  // namespace
