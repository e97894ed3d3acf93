// The messages form toward a client of it, for rows of another dialect: a
// client's request read as the chat form (checked as the exact body an
// OpenAI-form row is sent), the answer form written as a message object,
// and a stream written as the form's events, each a table of cases with
// the exact text expected.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstring>
#include <string>

#include "common/body_text.h"
#include "common/heap_text.h"
#include "common/json_reader.h"
#include "dialects/dialect.h"
#include "providers/providers.h"

namespace {

const dialect &MESSAGES = dialect_named(chat_dialect::anthropic_messages);

// ---- request members in ----------------------------------------------------

struct request_case {
  const char *name;
  const char *request;
  // The chat form as an OpenAI-form row is sent it, or the exact refusal
  // when it begins "Request Error: ".
  const char *want;
};

#define MODEL R"({"model":"m","max_tokens":64,)"
#define SENT R"({"messages":[)"
#define SENT_TAIL R"(,"model":"m","max_tokens":64)"

const request_case request_cases[] = {
    // Numbers keep their digits; the order is the body's, with the system
    // prompt first among the messages.
    {"PlainMessage",
     R"({"model":"m","messages":[{"role":"user","content":"hi"}],"max_tokens":1024,"temperature":0.50,"top_p":1.0,"stream":true})",
     R"({"messages":[{"role":"user","content":"hi"}],"model":"m","max_tokens":1024,"temperature":0.50,"top_p":1.0,"stream":true,"stream_options":{"include_usage":true}})"},
    {"SystemBlocksJoinedCacheControlDropped",
     MODEL
     R"("system":[{"type":"text","text":"be brief","cache_control":{"type":"ephemeral"}},{"type":"text","text":"cite"}],"messages":[{"role":"user","content":[{"type":"text","text":"q","cache_control":{"type":"ephemeral"}}]}]})",
     SENT
     R"({"role":"system","content":"be brief\n\ncite"},{"role":"user","content":[{"type":"text","text":"q"}]}])" SENT_TAIL
     "}"},
    {"SystemRoleMessage",
     MODEL
     R"("messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}]})",
     SENT
     R"({"role":"system","content":"s"},{"role":"user","content":"u"}])" SENT_TAIL
     "}"},
    {"ImagesBase64AndUrl",
     MODEL
     R"("messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="}},{"type":"image","source":{"type":"url","url":"https://x.test/a.jpg"}},{"type":"text","text":"what"}]}]})",
     SENT
     R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image\/png;base64,iVBORw0KGgo="}},{"type":"image_url","image_url":{"url":"https:\/\/x.test\/a.jpg"}},{"type":"text","text":"what"}]}])" SENT_TAIL
     "}"},
    {"DocumentsPdfAndText",
     MODEL
     R"("messages":[{"role":"user","content":[{"type":"document","title":"r.pdf","source":{"type":"base64","media_type":"application/pdf","data":"JVBERi0="}},{"type":"document","source":{"type":"text","media_type":"text/plain","data":"notes"}}]}]})",
     SENT
     R"({"role":"user","content":[{"type":"file","file":{"filename":"r.pdf","file_data":"data:application\/pdf;base64,JVBERi0="}},{"type":"text","text":"notes"}]}])" SENT_TAIL
     "}"},
    // tool_use -> tool_calls (the input's digits kept), tool_result -> tool
    // messages ahead of the rest of their user message; thinking dropped.
    {"ToolLoop",
     MODEL
     R"("messages":[{"role":"user","content":"weather?"},{"role":"assistant","content":[{"type":"thinking","thinking":"hm","signature":"s"},{"type":"text","text":"checking"},{"type":"tool_use","id":"t1","name":"get","input":{"city":"Oslo","days":2.0}},{"type":"tool_use","id":"t2","name":"now","input":{}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"rain"},{"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}],"is_error":true},{"type":"text","text":"and?"}]}]})",
     SENT
     R"({"role":"user","content":"weather?"},{"role":"assistant","content":"checking","tool_calls":[{"id":"t1","type":"function","function":{"name":"get","arguments":"{\"city\":\"Oslo\",\"days\":2.0}"}},{"id":"t2","type":"function","function":{"name":"now","arguments":"{}"}}]},{"role":"tool","content":"rain","tool_call_id":"t1"},{"role":"tool","content":"a\n\nb","tool_call_id":"t2"},{"role":"user","content":[{"type":"text","text":"and?"}]}])" SENT_TAIL
     "}"},
    {"ToolCallsAloneHaveNullContentResultsAloneNoUserMessage",
     MODEL
     R"("messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"f"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1"}]}]})",
     SENT
     R"({"role":"assistant","content":null,"tool_calls":[{"id":"t1","type":"function","function":{"name":"f","arguments":"{}"}}]},{"role":"tool","content":"","tool_call_id":"t1"}])" SENT_TAIL
     "}"},
    {"ToolsAndChoiceTool",
     MODEL
     R"("messages":[],"tools":[{"name":"get","description":"d","input_schema":{"type":"object"},"cache_control":{"type":"ephemeral"},"strict":true},{"type":"custom","name":"g2","input_schema":{}}],"tool_choice":{"type":"tool","name":"get","disable_parallel_tool_use":true}})",
     R"({"messages":[],"model":"m","max_tokens":64,"tools":[{"type":"function","function":{"name":"get","description":"d","parameters":{"type":"object"},"strict":true}},{"type":"function","function":{"name":"g2","parameters":{}}}],"tool_choice":{"type":"function","function":{"name":"get"}},"parallel_tool_calls":false})"},
    {"ChoiceAnyIsRequired",
     MODEL
     R"("messages":[],"tools":[{"name":"f","input_schema":{}}],"tool_choice":{"type":"any"}})",
     R"({"messages":[],"model":"m","max_tokens":64,"tools":[{"type":"function","function":{"name":"f","parameters":{}}}],"tool_choice":"required"})"},
    {"ChoiceNoneTakesNoFlag",
     MODEL
     R"("messages":[],"tools":[{"name":"f","input_schema":{}}],"tool_choice":{"type":"none","disable_parallel_tool_use":true}})",
     R"({"messages":[],"model":"m","max_tokens":64,"tools":[{"type":"function","function":{"name":"f","parameters":{}}}],"tool_choice":"none"})"},
    // The chat form takes no empty tool list, nor a choice without tools.
    {"EmptyToolsAndTheirChoiceLeftOut",
     MODEL R"("messages":[],"tools":[],"tool_choice":{"type":"auto"}})",
     R"({"messages":[],"model":"m","max_tokens":64})"},
    {"StopMetadataAndFormat",
     MODEL
     R"("messages":[],"stop_sequences":["END"],"metadata":{"user_id":"u-1"},"output_config":{"effort":"high","format":{"type":"json_schema","schema":{"type":"object"}}}})",
     R"({"messages":[],"model":"m","max_tokens":64,"stop":["END"],"user":"u-1","response_format":{"type":"json_schema","json_schema":{"name":"output","schema":{"type":"object"}}}})"},
    {"NoEquivalentDropped",
     MODEL
     R"("messages":[],"thinking":{"type":"enabled","budget_tokens":2048},"top_k":5,"cache_control":{"type":"ephemeral"},"service_tier":"auto","speed":"fast","metadata":{}})",
     R"({"messages":[],"model":"m","max_tokens":64})"},
    {"ServerToolRefused",
     MODEL
     R"("messages":[],"tools":[{"type":"web_search_20250305","name":"web_search"}]})",
     "Request Error: tools[0]: a tool the provider runs has no equivalent for "
     "this row"},
    {"ContainerRefused", MODEL R"("messages":[],"container":"c"})",
     "Request Error: container has no equivalent for this row"},
    {"UnknownMemberNamed", MODEL R"("messages":[],"new_member":1})",
     "Request Error: new_member is not a member this door translates"},
    // A name that is not a plain word is never repeated.
    {"OddMemberNotNamed", MODEL R"("messages":[],"x\ny":1})",
     "Request Error: the request holds a member this door does not "
     "translate"},
    {"ImageInToolResultRefused",
     MODEL
     R"("messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"image","source":{"type":"url","url":"https://x.test/i.png"}}]}]}]})",
     "Request Error: messages[0].content[0].content[0]: a tool result holds "
     "text only for this row"},
    {"UploadedImageRefused",
     MODEL
     R"("messages":[{"role":"user","content":[{"type":"image","source":{"type":"file","file_id":"f"}}]}]})",
     "Request Error: messages[0].content[0].source: an image is sent to this "
     "row as base64 data or a URL"},
    {"DocumentByUrlRefused",
     MODEL
     R"("messages":[{"role":"user","content":[{"type":"document","source":{"type":"url","url":"https://x.test/a.pdf"}}]}]})",
     "Request Error: messages[0].content[0].source: a document is sent to "
     "this row as a base64 PDF or plain text"},
    {"ServerToolBlockRefused",
     MODEL
     R"("messages":[{"role":"assistant","content":[{"type":"server_tool_use","id":"s","name":"web_search","input":{}}]}]})",
     "Request Error: messages[0].content[0]: blocks of this type have no "
     "equivalent for this row"},
    {"BadRoleRefused", MODEL R"("messages":[{"role":"tool","content":"x"}]})",
     "Request Error: messages[0].role must be user, assistant or system"},
    {"BlockWithoutTypeRefused",
     MODEL R"("messages":[{"role":"user","content":[{"text":"x"}]}]})",
     "Request Error: messages[0].content[0]: a block needs a string type"},
    {"ToolUseWithoutIdRefused",
     MODEL
     R"("messages":[{"role":"assistant","content":[{"type":"tool_use","name":"f","input":{}}]}]})",
     "Request Error: messages[0].content[0]: a tool_use block needs a string "
     "id and name"},
    {"MessagesNotArrayRefused", MODEL R"("messages":{}})",
     "Request Error: messages must be an array"},
    {"ModelMissingRefused", R"({"messages":[]})",
     "Request Error: model must be a string"},
    {"NotAnObjectRefused", "[1]",
     "Request Error: the body must be a JSON object"},
};

TEST(MessagesClientTest, RequestMembersIn)
{
  const provider_entry *openai = find_provider("openai");
  ASSERT_NE(openai, nullptr);
  for (const request_case &c : request_cases) {
    SCOPED_TRACE(c.name);
    const json_ptr request = read_json_value(c.request, strlen(c.request));
    ASSERT_NE(request, nullptr);
    json_ptr chat;
    request_error error;
    const outcome status = MESSAGES.read_request(request.get(), &chat, &error);
    if (strncmp(c.want, "Request Error: ", 15) == 0) {
      EXPECT_EQ(status, outcome::declined);
      EXPECT_STREQ(error.text, c.want);
      continue;
    }
    ASSERT_EQ(status, outcome::ok) << error.text;
    sized_text body;
    request_error unused;
    ASSERT_EQ(translate_chat(chat.get(), openai, &body, &unused), outcome::ok);
    EXPECT_EQ(std::string(body.data(), body.len), c.want);
  }
}

// Read into the chat form and written back for a messages-form row, a tool
// loop comes back as it was sent, less what has no equivalent: one shared
// form between the two, not a translator per pair.
TEST(MessagesClientTest, ToolLoopComesBackThroughTheChatForm)
{
  const char request[] =
      R"({"model":"m","max_tokens":64,"system":"s","messages":[)"
      R"({"role":"user","content":"weather?"},)"
      R"({"role":"assistant","content":[{"type":"text","text":"checking"},)"
      R"({"type":"tool_use","id":"t1","name":"get","input":{"days":2.0}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"rain"}]}],)"
      R"("tools":[{"name":"get","input_schema":{"type":"object"}}],)"
      R"("tool_choice":{"type":"any"},"stop_sequences":["END"]})";
  const json_ptr parsed_request = read_json_value(request, strlen(request));
  json_ptr chat;
  request_error error;
  ASSERT_EQ(MESSAGES.read_request(parsed_request.get(), &chat, &error),
            outcome::ok)
      << error.text;
  sized_text body;
  ASSERT_EQ(
      translate_chat(chat.get(), find_provider("anthropic"), &body, &error),
      outcome::ok)
      << error.text;
  EXPECT_STREQ(
      body.data(),
      R"({"model":"m","max_tokens":64,"messages":[{"role":"user","content":"weather?"},)"
      R"({"role":"assistant","content":[{"type":"text","text":"checking"},)"
      R"({"type":"tool_use","id":"t1","name":"get","input":{"days":2.0}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"rain"}]}],)"
      R"("system":"s","tools":[{"name":"get","input_schema":{"type":"object"}}],)"
      R"("tool_choice":{"type":"any"},"stop_sequences":["END"]})");
}

// ---- answer members out ----------------------------------------------------

// An answer form built from its parts' JSON texts (null: absent).
struct answer_parts {
  const char *text;
  const char *tool_calls;
  const char *refusal;
  const char *finish_reason;
  const char *usage;
};

json_ptr parsed(const char *text)
{
  return text != nullptr ? read_json_value(text, strlen(text)) : json_ptr();
}

void build_answer(const answer_parts &parts, chat_answer *answer)
{
  const char *text = parts.text != nullptr ? parts.text : "";
  answer->text.text.reset(copy_to_heap(text, strlen(text)));
  answer->text.len = strlen(text);
  answer->tool_calls = parsed(parts.tool_calls);
  answer->refusal = parsed(parts.refusal);
  answer->finish_reason = parsed(parts.finish_reason);
  answer->usage = parsed(parts.usage);
}

const client_answer_names NAMES = {"msg_1", "openai/gpt-x", 0, true};

struct answer_case {
  const char *name;
  answer_parts parts;
  bool input_includes_cached;
  const char *want;  // null: declined
};

#define MSG \
  R"({"id":"msg_1","type":"message","role":"assistant","model":"openai\/gpt-x","content":[)"

const answer_case answer_cases[] = {
    {"TextEndTurn",
     {"Hello", nullptr, nullptr, R"("stop")",
      R"({"token_in":12,"token_out":3})"},
     true,
     MSG
     R"({"type":"text","text":"Hello"}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":3}})"},
    // The input's digits kept; a call without an id gets one, empty
    // arguments are an empty input.
    {"ToolCalls",
     {"",
      R"([{"id":"c1","type":"function","function":{"name":"get","arguments":" {\"days\":2.0} "}},{"type":"function","function":{"name":"now","arguments":""}}])",
      nullptr, R"("tool_calls")", nullptr},
     true,
     MSG
     R"({"type":"tool_use","id":"c1","name":"get","input":{"days":2.0}},{"type":"tool_use","id":"call_1","name":"now","input":{}}],"stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
    // Some providers finish a turn of calls with "stop".
    {"ToolCallsFinishedAsStop",
     {"ok", R"([{"id":"c","function":{"name":"f","arguments":"{}"}}])", nullptr,
      R"("stop")", nullptr},
     true,
     MSG
     R"({"type":"text","text":"ok"},{"type":"tool_use","id":"c","name":"f","input":{}}],"stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
    {"LengthIsMaxTokens",
     {"cut", nullptr, nullptr, R"("length")", nullptr},
     true,
     MSG
     R"({"type":"text","text":"cut"}],"stop_reason":"max_tokens","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
    {"ContentFilterIsRefusal",
     {"", nullptr, nullptr, R"("content_filter")", nullptr},
     true,
     MSG
     R"({"type":"text","text":""}],"stop_reason":"refusal","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
    {"RefusalIsTextBlock",
     {"", nullptr, R"("I can't")", R"("stop")", nullptr},
     true,
     MSG
     R"({"type":"text","text":"I can't"}],"stop_reason":"refusal","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
    {"UnknownReasonStands",
     {"x", nullptr, nullptr, R"("eos")", nullptr},
     true,
     MSG
     R"({"type":"text","text":"x"}],"stop_reason":"eos","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
    // The chat form counts cached input within the input; the messages
    // form apart from it.
    {"CachedTakenOutOfInput",
     {"x", nullptr, nullptr, R"("stop")",
      R"({"token_in":100,"token_out":5,"token_cached":40})"},
     true,
     MSG
     R"({"type":"text","text":"x"}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":60,"output_tokens":5,"cache_read_input_tokens":40}})"},
    {"CachedCountedApart",
     {"x", nullptr, nullptr, R"("stop")",
      R"({"token_in":100,"token_out":5,"token_cached":40})"},
     false,
     MSG
     R"({"type":"text","text":"x"}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":100,"output_tokens":5,"cache_read_input_tokens":40}})"},
    {"ArgumentsNotAnObjectDeclined",
     {"", R"([{"id":"c","function":{"name":"f","arguments":"[1"}}])", nullptr,
      R"("tool_calls")", nullptr},
     true,
     nullptr},
};

TEST(MessagesClientTest, AnswerMembersOut)
{
  for (const answer_case &c : answer_cases) {
    SCOPED_TRACE(c.name);
    chat_answer answer;
    build_answer(c.parts, &answer);
    client_answer_names names = NAMES;
    names.input_includes_cached = c.input_includes_cached;
    byte_buffer out;
    const outcome status = MESSAGES.write_answer(answer, names, &out);
    if (c.want == nullptr) {
      EXPECT_EQ(status, outcome::declined);
      continue;
    }
    ASSERT_EQ(status, outcome::ok);
    EXPECT_EQ(std::string(out.text(), out.size()), c.want);
  }
}

TEST(MessagesClientTest, ErrorsAndModelLists)
{
  const struct {
    long status;
    const char *type;
  } statuses[] = {{400, "invalid_request_error"},
                  {401, "authentication_error"},
                  {404, "not_found_error"},
                  {422, "invalid_request_error"},
                  {429, "rate_limit_error"},
                  {500, "api_error"},
                  {502, "api_error"},
                  {503, "overloaded_error"},
                  {529, "overloaded_error"}};
  for (const auto &s : statuses) {
    byte_buffer out;
    ASSERT_EQ(MESSAGES.write_error(s.status, "slow \"down\"", &out),
              outcome::ok);
    EXPECT_EQ(std::string(out.text()),
              std::string(R"({"type":"error","error":{"type":")") + s.type +
                  R"(","message":"slow \"down\""}})")
        << s.status;
  }
  // Words that are not UTF-8 are repaired, so the body stays JSON.
  byte_buffer repaired;
  ASSERT_EQ(MESSAGES.write_error(500, "bad \xff", &repaired), outcome::ok);
  EXPECT_STREQ(repaired.text(),
               R"({"type":"error","error":{"type":"api_error","message":"bad )"
               "\xef\xbf\xbd"
               R"("}})");

  json_ptr ids = parsed(R"(["anthropic/claude-x","groq/llama"])");
  byte_buffer list;
  ASSERT_EQ(MESSAGES.write_model_list(ids.get(), &list), outcome::ok);
  EXPECT_STREQ(
      list.text(),
      R"({"data":[{"type":"model","id":"anthropic\/claude-x","display_name":"anthropic\/claude-x","created_at":"1970-01-01T00:00:00Z"},)"
      R"({"type":"model","id":"groq\/llama","display_name":"groq\/llama","created_at":"1970-01-01T00:00:00Z"}],)"
      R"("has_more":false,"first_id":"anthropic\/claude-x","last_id":"groq\/llama"})");
  json_ptr none = parsed("[]");
  byte_buffer empty;
  ASSERT_EQ(MESSAGES.write_model_list(none.get(), &empty), outcome::ok);
  EXPECT_STREQ(
      empty.text(),
      R"({"data":[],"has_more":false,"first_id":null,"last_id":null})");
}

// ---- stream events out -----------------------------------------------------

#define START                                                            \
  "event: message_start\ndata: "                                         \
  R"({"type":"message_start","message":{"id":"msg_1","type":"message",)" \
  R"("role":"assistant","model":"openai\/gpt-x","content":[],)"          \
  R"("stop_reason":null,"stop_sequence":null,)"                          \
  R"("usage":{"input_tokens":0,"output_tokens":0}}})"                    \
  "\n\n"
#define TEXT_START(i)                              \
  "event: content_block_start\n"                   \
  "data: "                                         \
  R"({"type":"content_block_start","index":)" #i   \
  R"(,"content_block":{"type":"text","text":""}})" \
  "\n\n"
#define TEXT_DELTA(i, text)                                 \
  "event: content_block_delta\n"                            \
  "data: "                                                  \
  R"({"type":"content_block_delta","index":)" #i            \
  R"(,"delta":{"type":"text_delta","text":")" text R"("}})" \
  "\n\n"
#define STOP(i)                                 \
  "event: content_block_stop\ndata: "           \
  R"({"type":"content_block_stop","index":)" #i \
  "}"                                           \
  "\n\n"
#define END(reason, usage)                                     \
  "event: message_delta\ndata: "                               \
  R"({"type":"message_delta","delta":{"stop_reason":")" reason \
  R"(","stop_sequence":null},"usage":)" usage                  \
  "}\n\n"                                                      \
  "event: message_stop\ndata: "                                \
  R"({"type":"message_stop"})"                                 \
  "\n\n"

struct stream_case {
  const char *name;
  const char *deltas[3];  // the text deltas, in order (null ends them)
  answer_parts end;       // the whole answer the stream ends with
  const char *want;
};

const stream_case stream_cases[] = {
    {"TextThenEnd",
     {"Hel", "lo", nullptr},
     {"Hello", nullptr, nullptr, R"("stop")",
      R"({"token_in":7,"token_out":2})"},
     START TEXT_START(0) TEXT_DELTA(0, "Hel") TEXT_DELTA(0, "lo") STOP(0)
         END("end_turn", R"({"input_tokens":7,"output_tokens":2})")},
    // The tool input goes in one delta once the whole answer is read.
    {"TextThenToolCall",
     {"ok", nullptr, nullptr},
     {"ok",
      R"([{"id":"c1","function":{"name":"get","arguments":"{\"a\":1}"}}])",
      nullptr, R"("tool_calls")", nullptr},
     START TEXT_START(0) TEXT_DELTA(0, "ok") STOP(
         0) "event: content_block_start\ndata: "
            R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"c1","name":"get","input":{}}})"
            "\n\n"
            "event: content_block_delta\ndata: "
            R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":1}"}})"
            "\n\n" STOP(1)
                END("tool_use", R"({"input_tokens":0,"output_tokens":0})")},
    // A whole answer to a streamed request: its text as one delta.
    {"WholeAnswerAtTheEnd",
     {nullptr, nullptr, nullptr},
     {"all", nullptr, nullptr, R"("length")", nullptr},
     START TEXT_START(0) TEXT_DELTA(0, "all") STOP(0)
         END("max_tokens", R"({"input_tokens":0,"output_tokens":0})")},
    {"EmptyAnswer",
     {nullptr, nullptr, nullptr},
     {"", nullptr, nullptr, R"("stop")", nullptr},
     START END("end_turn", R"({"input_tokens":0,"output_tokens":0})")},
};

TEST(MessagesClientTest, StreamEventsOut)
{
  for (const stream_case &c : stream_cases) {
    SCOPED_TRACE(c.name);
    client_stream stream;
    byte_buffer out;
    for (const char *delta : c.deltas) {
      if (delta == nullptr) break;
      ASSERT_EQ(MESSAGES.write_stream_text(&stream, NAMES, delta, strlen(delta),
                                           &out),
                outcome::ok);
    }
    chat_answer answer;
    build_answer(c.end, &answer);
    ASSERT_EQ(MESSAGES.write_stream_end(&stream, answer, NAMES, &out),
              outcome::ok);
    EXPECT_EQ(std::string(out.text(), out.size()), c.want);
  }
}

// A stream that fails after it began ends with an error event, never
// message_stop; a tool call that cannot be written leaves nothing half
// sent, so the error event follows what went out before.
TEST(MessagesClientTest, StreamCutShortEndsWithAnError)
{
  client_stream stream;
  byte_buffer out;
  ASSERT_EQ(MESSAGES.write_stream_text(&stream, NAMES, "a", 1, &out),
            outcome::ok);
  ASSERT_EQ(MESSAGES.write_stream_ping(&stream, &out), outcome::ok);
  chat_answer bad;
  build_answer(
      {"a", R"([{"id":"c","function":{"name":"f","arguments":"nope"}}])",
       nullptr, R"("tool_calls")", nullptr},
      &bad);
  EXPECT_EQ(MESSAGES.write_stream_end(&stream, bad, NAMES, &out),
            outcome::declined);
  ASSERT_EQ(MESSAGES.write_stream_error(&stream, 529, "busy", &out),
            outcome::ok);
  EXPECT_EQ(std::string(out.text(), out.size()),
            START TEXT_START(0) TEXT_DELTA(0, "a")
            "event: ping\ndata: {\"type\":\"ping\"}\n\n"
            "event: error\ndata: "
            R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})"
            "\n\n");
}

}  // namespace
