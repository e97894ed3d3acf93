// The chat form, end to end through the messages dialect: what the fake
// provider receives for a client's request written for chat completions,
// a whole tool loop fed with the daemon's own replies, an image, and a
// request refused before anything is sent (answered at once, audited with
// status 0).
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <memory>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/fake_provider_suite.h"
#include "support/replies.h"

namespace {

// The request as a chat-completions client writes it, before its members
// that differ from case to case.
const std::string CLIENT_REQUEST_HEAD =
    R"({"provider":"anthropic","token":"k","messages":[)"
    R"({"role":"system","content":[{"type":"text","text":"be terse"}]},)"
    R"({"role":"user","content":[{"type":"text","text":"what is this"},)"
    R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}}]},)"
    R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",)"
    R"("function":{"name":"f","arguments":"{\"a\":1}"}}]},)"
    R"({"role":"tool","tool_call_id":"c1","content":"42"}],)"
    R"("tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"}}}],)"
    R"("tool_choice":"required",)";

// Scripted as the provider's answer wherever only the request side matters. The refusal test
// scripts it too, though there it must never be fetched.
const char TEXT_ANSWER[] =
    R"({"type":"message","content":[{"type":"text","text":"A PNG."}],)"
    R"("stop_reason":"end_turn","usage":{"input_tokens":9,"output_tokens":2}})";
// What a client gets for TEXT_ANSWER: the text block becomes a plain string, end_turn becomes
// stop, and the counts 9 and 2 pass through. Replies are compared as exact text, so member order
// matters.
const char A_PNG_REPLY[] = R"({"content":"A PNG.","finish_reason":"stop",)"
                           R"("usage":{"input_tokens":9,"output_tokens":2}})";

class RequestTranslationTest : public fake_provider_suite {
 protected:
  // Hides the base class's function of the same name, so the tests below always run with -g, whose
  // audit records they read from standard error. The call inside must stay qualified: unqualified,
  // it would find this overload, which takes no argument.
  static std::unique_ptr<daemon_process> start_daemon()
  {
    daemon_config config;
    config.args = {"-g"};
    return fake_provider_suite::start_daemon(std::move(config));
  }

  // Sends request with answer scripted for the messages endpoint; returns
  // the reply and, in *body, what the provider received ("<none>": no
  // call was made).
  static std::string exchange(const daemon_process &daemon,
                              const std::string &request,
                              const std::string &answer, std::string *body)
  {
    // One test may call this several times, and the body returned below is that of the first
    // request seen, so requests from an earlier call have to be gone first.
    EXPECT_TRUE(fake_->reset());
    fake_answer scripted;
    scripted.body = answer;
    // Scripted even when a refusal is expected, so that a call made by mistake would be answered
    // and show up in *body.
    EXPECT_TRUE(fake_->script("POST", "/v1/messages", scripted));
    const request_outcome got = send_request(daemon, request);
    EXPECT_EQ(got.result, read_result::ok);
    EXPECT_TRUE(got.hung_up_after);
    const std::vector<fake_request> seen = fake_->requests();
    // At most one rather than exactly one, since a refused request makes no call. These are
    // EXPECT_ checks because gtest's ASSERT_ macros return without a value and do not compile in a
    // function returning a string.
    EXPECT_LE(seen.size(), 1u);
    *body = seen.empty() ? "<none>" : seen[0].body;
    return got.reply;
  }
};

// The member of an audit record line, as text.
std::string record_member(const std::string &line, const char *key)
{
  // A line that does not parse gives null; json-c then finds no member and releases nothing, so
  // the result is "<absent>".
  json_object *record = json_tokener_parse(line.c_str());
  json_object *value = nullptr;
  std::string text = "<absent>";
  // Strings come back without quotes, everything else as JSON text: a numeric 0 reads as "0", and
  // a member holding JSON null as "null", not "<absent>".
  if (json_object_object_get_ex(record, key, &value))
    text = json_object_is_type(value, json_type_string)
               ? json_object_get_string(value)
               : json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
  // value is only borrowed from record, and the text pointers belong to it too, so the copy into
  // text has to come before this release.
  json_object_put(record);
  return text;
}

TEST_F(RequestTranslationTest, RefusedRequestAnsweredAtOnceAndAudited)
{
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  const std::string refusal =
      R"({"content":"Request Error: response_format json_object has no )"
      R"(equivalent for anthropic; use response_format json_schema with a )"
      R"(schema","status":400})";
  // Whole or streamed, the refusal is the one reply and no call is made.
  for (const char *stream : {"", R"("stream":true,)"}) {
    SCOPED_TRACE(stream);
    std::string body;
    // CLIENT_REQUEST_HEAD ends in a comma, and so does the stream member, so the request is valid
    // JSON with or without it.
    const std::string reply = exchange(
        *daemon,
        CLIENT_REQUEST_HEAD + stream +
            R"("response_format":{"type":"json_object"},"stop":["x"]})",
        TEXT_ANSWER, &body);
    EXPECT_EQ(reply, refusal);
    EXPECT_EQ(body, "<none>");
  }
  const std::vector<std::string> records =
      audit_record_lines(daemon->stderr_text());
  // One record for each pass of the loop. The assertion is fatal because records[0] is read next.
  ASSERT_EQ(records.size(), 2u) << daemon->stderr_text();
  // The client is told 400, but the record keeps 0 because no provider gave a status.
  EXPECT_EQ(record_member(records[0], "status_code"), "0");
  EXPECT_EQ(record_member(records[0], "response"),
            "Request Error: response_format json_object has no equivalent "
            "for anthropic; use response_format json_schema with a schema");
  // One line for each piece of content, in message order, with the image reduced to a marker. The
  // assistant turn adds no line: its content is null and it holds only a tool call.
  EXPECT_EQ(record_member(records[0], "prompt"),
            "be terse\nwhat is this\n[image]\n42");
  EXPECT_EQ(daemon->stop(), 0);
}

// A content part of a type the messages form does not name is refused
// before anything is sent, where it was once forwarded for the provider to
// refuse; the same part goes as it came to a row of the chat form, and the
// messages row serves the next request.
TEST_F(RequestTranslationTest, PartOfAnUnknownTypeIsRefusedWithoutACall)
{
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  const std::string video_part =
      R"([{"type":"video_url","video_url":{"url":"https://x.test/v.mp4"}}])";
  std::string body;
  EXPECT_EQ(exchange(*daemon,
                     R"({"provider":"anthropic","token":"k","messages":[)"
                     R"({"role":"user","content":)" +
                         video_part + "}]}",
                     TEXT_ANSWER, &body),
            R"({"content":"Request Error: messages[0].content[0]: parts of )"
            R"(this type have no equivalent in the messages form",)"
            R"("status":400})");
  EXPECT_EQ(body, "<none>");

  EXPECT_EQ(exchange(*daemon,
                     R"({"provider":"anthropic","token":"k","messages":[)"
                     R"({"role":"user","content":"what is this"}]})",
                     TEXT_ANSWER, &body),
            A_PNG_REPLY);
  ASSERT_TRUE(fake_->reset());
  fake_answer chat_answer;
  chat_answer.body = R"({"choices":[{"message":{"content":"a video"}}]})";
  ASSERT_TRUE(fake_->script("POST", "/v1/chat/completions", chat_answer));
  const request_outcome got =
      send_request(*daemon, R"({"provider":"openai","token":"k","messages":[)"
                            R"({"role":"user","content":)" +
                                video_part + "}]}");
  EXPECT_EQ(got.result, read_result::ok);
  EXPECT_EQ(got.reply, R"({"content":"a video"})");
  const std::vector<fake_request> seen = fake_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].body.find(R"("type":"video_url")"), std::string::npos)
      << seen[0].body;
  EXPECT_EQ(daemon->stop(), 0);
}

TEST_F(RequestTranslationTest, ClientRequestBecomesAMessagesBody)
{
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  std::string body;
  const std::string reply = exchange(
      *daemon, CLIENT_REQUEST_HEAD + R"("stop":["x"]})", TEXT_ANSWER, &body);
  EXPECT_EQ(reply, A_PNG_REPLY);
  // The system message moves out to its own member, the arguments string becomes an object, the
  // tool message becomes a user turn, and "required" becomes type "any". The request names neither
  // model nor max_tokens, so both values here are filled in by the daemon. The backslash in
  // image\/png is part of the expected bytes.
  EXPECT_EQ(
      body,
      R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,"messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"what is this"},)"
      R"({"type":"image","source":{"type":"base64","media_type":"image\/png","data":"iVBORw0KGgo="}}]},)"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"f","input":{"a":1}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"42"}]}],)"
      R"("system":"be terse","tools":[{"name":"f","input_schema":{"type":"object"}}],)"
      R"("tool_choice":{"type":"any"},"stop_sequences":["x"]})");
  EXPECT_EQ(daemon->stop(), 0);
}

// The assistant turn a client appends after a reply with tool calls: the
// reply's content and tool_calls as they came.
std::string assistant_turn(const std::string &reply)
{
  json_object *parsed = json_tokener_parse(reply.c_str());
  json_object *turn = json_object_new_object();
  json_object_object_add(turn, "role", json_object_new_string("assistant"));
  json_object *value = nullptr;
  // The lookup lends value without a reference, while json_object_object_add takes one over.
  // json_object_get supplies it; without it, releasing turn and parsed would free the same value
  // twice.
  if (json_object_object_get_ex(parsed, "content", &value))
    json_object_object_add(turn, "content", json_object_get(value));
  if (json_object_object_get_ex(parsed, "tool_calls", &value))
    json_object_object_add(turn, "tool_calls", json_object_get(value));
  // The serialized text belongs to turn, so it is copied before turn is released.
  std::string text =
      json_object_to_json_string_ext(turn, JSON_C_TO_STRING_PLAIN);
  json_object_put(turn);
  json_object_put(parsed);
  return text;
}

// Call, result, answer: the second request carries the daemon's own reply
// to the first back as the assistant's turn.
TEST_F(RequestTranslationTest, ToolLoop)
{
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  const std::string tools =
      R"("tools":[{"type":"function","function":{"name":"weather",)"
      R"("description":"Weather now","parameters":{"type":"object",)"
      R"("properties":{"city":{"type":"string"}}}}}],"parallel_tool_calls":false)";
  // The messages form carries parallel_tool_calls false inside tool_choice, so a choice of type
  // auto appears although the client sent none. The last brace closes the whole body, which is why
  // both expected bodies end with this string.
  const std::string tools_sent =
      R"("tools":[{"name":"weather","description":"Weather now",)"
      R"("input_schema":{"type":"object","properties":{"city":{"type":"string"}}}}],)"
      R"("tool_choice":{"type":"auto","disable_parallel_tool_use":true}})";
  // Plain string content is passed on unchanged, so the same text serves in the requests and in
  // the expected bodies.
  const std::string question =
      R"({"role":"user","content":"Weather in Oslo?"})";

  std::string body;
  const std::string call = exchange(
      *daemon,
      R"({"provider":"anthropic","token":"k","messages":[)" + question + "]," +
          tools + "}",
      R"({"type":"message","content":[{"type":"text","text":"Checking."},)"
      R"({"type":"tool_use","id":"toolu_1","name":"weather","input":{"city":"Oslo"}}],)"
      R"("stop_reason":"tool_use"})",
      &body);
  EXPECT_EQ(body, R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,)"
                  R"("messages":[)" +
                      question + "]," + tools_sent);
  // The input object comes back as an escaped string in arguments, and the scripted answer has no
  // usage, so the reply has none either.
  EXPECT_EQ(
      call,
      R"({"content":"Checking.","tool_calls":[{"id":"toolu_1",)"
      R"("type":"function","function":{"name":"weather",)"
      R"("arguments":"{\"city\":\"Oslo\"}"}}],"finish_reason":"tool_calls"})");

  const std::string answer = exchange(
      *daemon,
      R"({"provider":"anthropic","token":"k","messages":[)" + question + "," +
          assistant_turn(call) +
          R"(,{"role":"tool","tool_call_id":"toolu_1","content":"Sunny, 4 C"}],)" +
          tools + "}",
      R"({"type":"message","content":[{"type":"text","text":"Sunny."}],)"
      R"("stop_reason":"end_turn"})",
      &body);
  // The round trip restores the provider's own blocks: text first, then tool_use with the same id
  // and with arguments parsed back into an object.
  EXPECT_EQ(
      body,
      R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,)"
      R"("messages":[)" +
          question +
          R"(,{"role":"assistant","content":[{"type":"text","text":"Checking."},)"
          R"({"type":"tool_use","id":"toolu_1","name":"weather","input":{"city":"Oslo"}}]},)"
          R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1",)"
          R"("content":"Sunny, 4 C"}]}],)" +
          tools_sent);
  EXPECT_EQ(answer, R"({"content":"Sunny.","finish_reason":"stop"})");
  EXPECT_EQ(daemon->stop(), 0);
}

// Images by data: URL and by https: URL; the audit record shows where they
// were, never their bytes.
TEST_F(RequestTranslationTest, Images)
{
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  // Kept apart from the request so that the same bytes can be expected in the body and searched
  // for in the daemon's output.
  const std::string data = "R0lGODlhAQABAAAAACw=";
  std::string body;
  const std::string reply = exchange(
      *daemon,
      R"({"provider":"anthropic","token":"k","messages":[{"role":"user","content":[)"
      R"({"type":"text","text":"Same picture?"},)"
      R"({"type":"image_url","image_url":{"url":"data:image/gif;base64,)" +
          data +
          R"("}},{"type":"image_url","image_url":{"url":"https://img.test/a.gif","detail":"low"}}]}]})",
      TEXT_ANSWER, &body);
  EXPECT_EQ(reply, A_PNG_REPLY);
  // The media type comes from the data: prefix, the https address is passed on as a url source,
  // and "detail" is dropped.
  EXPECT_EQ(
      body,
      R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,"messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"Same picture?"},)"
      R"({"type":"image","source":{"type":"base64","media_type":"image\/gif","data":")" +
          data +
          R"("}},{"type":"image","source":{"type":"url","url":"https:\/\/img.test\/a.gif"}}]}]})");
  const std::vector<std::string> records =
      audit_record_lines(daemon->stderr_text());
  ASSERT_EQ(records.size(), 1u) << daemon->stderr_text();
  EXPECT_EQ(record_member(records[0], "prompt"),
            "Same picture?\n[image]\n[image]");
  // Searches all of standard error, not just the prompt member, so the bytes may not appear in any
  // other output either.
  EXPECT_EQ(daemon->stderr_text().find(data), std::string::npos);
  EXPECT_EQ(daemon->stop(), 0);
}

}  // namespace
