// Request interpretation without a socket: the class and URL decisions, the
// plan a parsed request gives, request ids and the audit prompt.
#include "request/request_plan.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol/frame.h"
#include "providers/providers.h"
#include "request/audit_prompt.h"
#include "request/request_id.h"
#include "scoped_json.h"

namespace {

const provider_entry &velto_row() { return *find_provider("velto"); }
const provider_entry &openai_row() { return *find_provider("openai"); }

TEST(ClassifyRequestTest, FlagsTestedInOrder)
{
  struct flag_case {
    bool list, command, own;
    request_class want;
  };
  const flag_case cases[] = {
      {true, true, true, request_class::model_list},
      {true, false, false, request_class::model_list},
      {false, true, true, request_class::relay_command},
      {false, true, false, request_class::relay_command},
      {false, false, true, request_class::backend_chat},
      {false, false, false, request_class::translated_chat},
  };
  for (const flag_case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.list << c.command << c.own);
    EXPECT_EQ(classify_request(c.list, c.command,
                               c.own ? &velto_row() : &openai_row()),
              c.want);
  }
}

TEST(ChooseUpstreamUrlTest, ByClassAndRow)
{
  struct url_case {
    const char *name;
    const provider_entry *row;
    request_class kind;
    const char *want;  // null: answered from the built-in list
  };
  const url_case cases[] = {
      {"VeltoList", &velto_row(), request_class::model_list, nullptr},
      {"VeltoCommand", &velto_row(), request_class::relay_command,
       velto_command_url()},
      {"VeltoChat", &velto_row(), request_class::backend_chat,
       velto_row().chat_url},
      {"OtherList", &openai_row(), request_class::model_list,
       openai_row().models_url},
      {"OtherCommandGoesToChat", &openai_row(), request_class::relay_command,
       openai_row().chat_url},
      {"OtherChat", &openai_row(), request_class::translated_chat,
       openai_row().chat_url},
  };
  for (const url_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_upstream_url(c.row, c.kind), c.want);
  }
}

TEST(ListModelsTruthTest, JsonCBooleanRules)
{
  struct truth_case {
    const char *json;
    bool want;
  };
  const truth_case cases[] = {
      {"true", true},   {"1", true},         {"-3", true},
      {"2.5", true},    {"\"false\"", true}, {"\"0\"", true},
      {"false", false}, {"0", false},        {"0.0", false},
      {"\"\"", false},  {"null", false},     {"{\"a\":1}", false},
      {"[1]", false},
  };
  for (const truth_case &c : cases) {
    SCOPED_TRACE(c.json);
    scoped_json value(c.json);
    EXPECT_EQ(list_models_truth(value.get()), c.want);
  }
}

TEST(BuildUpstreamBodyTest, BodyOfEachClass)
{
  struct body_case {
    const char *name;
    const provider_entry *row;
    request_class kind;
    const char *request;
    const char *want;  // null: no body
  };
  const body_case cases[] = {
      {"ListHasNoBody", &velto_row(), request_class::model_list,
       R"({"list_models":true,"token":"t"})", nullptr},
      {"ListWithCommandKeepsAll", &velto_row(), request_class::model_list,
       R"({"list_models":1,"command":"c","token":"t"})",
       R"({"list_models":1,"command":"c","token":"t"})"},
      // A relay command travels whole, the credential included.
      {"CommandKeepsToken", &openai_row(), request_class::relay_command,
       R"({"provider":"openai","token":"t","command":null})",
       R"({"provider":"openai","token":"t","command":null})"},
      // The backend gets the credential as a header line only; every other
      // key stays in place and "/" is escaped.
      {"BackendChatDropsToken", &velto_row(), request_class::backend_chat,
       R"({"provider":"velto","token":"t","model":"","x":"a/b"})",
       R"({"provider":"velto","model":"","x":"a\/b"})"},
      {"TranslatedChat", &openai_row(), request_class::translated_chat,
       R"({"provider":"openai","token":"t","list_models":false})",
       R"({"model":"gpt-5.2"})"},
  };
  for (const body_case &c : cases) {
    SCOPED_TRACE(c.name);
    scoped_json request(c.request);
    sized_text body;
    request_error refused;
    const outcome built =
        build_upstream_body(request.get(), c.row, c.kind, &body, &refused);
    EXPECT_EQ(built, c.want == nullptr ? outcome::declined : outcome::ok);
    EXPECT_STREQ(refused.text, "");
    if (c.want == nullptr) {
      EXPECT_FALSE(body);
    } else {
      ASSERT_TRUE(body);
      EXPECT_EQ(std::string(body.data(), body.len), c.want);
    }
  }
}

TEST(HeaderSafeTokenTest, ControlCharactersRefused)
{
  struct token_case {
    std::string token;
    bool safe;
  };
  const token_case cases[] = {
      {"sk-abc_123.XYZ", true},
      {"with space and ~!", true},
      {"caf\xc3\xa9", true},  // UTF-8 is not a control character
      {"abc\r\nX-Injected: 1", false},
      {"abc\n", false},
      {"\rabc", false},
      {std::string("abc\0def", 7), false},
      {"tab\there", false},
      {"del\x7f", false},
      {"esc\x1b", false},
  };
  for (const token_case &c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(is_header_safe_token(c.token.data(), c.token.size()), c.safe);
  }
}

enum class planned { close, builtin_list, transfer };

// What a parsed request plans. Fields with null expectations must stay
// empty.
struct interpret_case {
  const char *name;
  const char *request;
  bool audit;
  planned want;
  const char *provider = nullptr;  // the row, null when refused before one
  bool own = false;
  bool command = false;
  bool list = false;
  const char *token = nullptr;
  const char *url = nullptr;  // expected URL for a transfer
  const char *body = nullptr;
  bool audited = false;  // unused: ids and times belong to the lifecycle
  const char *model = nullptr;
  const char *prompt = nullptr;
};

const interpret_case interpret_cases[] = {
    {"NoProviderIsVelto", R"({"messages":[{"content":"hi"}]})", false,
     planned::transfer, "velto", true, false, false, nullptr,
     "https://velto.invalid/api/chat", R"({"messages":[{"content":"hi"}]})"},
    {"NullProviderIsVelto", R"({"provider":null,"token":"k"})", false,
     planned::transfer, "velto", true, false, false, "k",
     "https://velto.invalid/api/chat", R"({"provider":null})"},
    {"NumberProviderIsVelto", R"({"provider":7})", false, planned::transfer,
     "velto", true, false, false, nullptr, "https://velto.invalid/api/chat",
     R"({"provider":7})"},
    {"XIsXai", R"({"provider":"x","token":"k"})", false, planned::transfer, "x",
     false, false, false, "k", "https://api.x.ai/v1/chat/completions",
     R"({"model":"grok-4-1-fast-non-reasoning"})"},
    {"CaseDiffersUnknown", R"({"provider":"OpenAI"})", false, planned::close,
     nullptr},
    {"EmptyProviderUnknown", R"({"provider":""})", false, planned::close,
     nullptr},
    // The whole name counts: a NUL does not end it early.
    {"NulInProviderUnknown", R"({"provider":"openai\u0000x"})", false,
     planned::close, nullptr},
    {"ArrayRequestClosed", R"([{"provider":"openai"}])", false, planned::close,
     nullptr},
    {"StringRequestClosed", R"("hello")", false, planned::close, nullptr},
    {"VeltoListIsBuiltIn", R"({"list_models":"false","command":1})", true,
     planned::builtin_list, "velto", true, true, true, nullptr, nullptr,
     R"({"list_models":"false","command":1})"},
    {"OtherListIsGet", R"({"provider":"groq","list_models":true,"token":"k"})",
     true, planned::transfer, "groq", false, false, true, "k",
     "https://api.groq.com/openai/v1/models"},
    // A paged list's plan asks for the largest page first: the URL the
    // transfer uses.
    {"PagedListAsksForItsLargestPage",
     R"({"provider":"anthropic","list_models":true})", false, planned::transfer,
     "anthropic", false, false, true, nullptr,
     "https://api.anthropic.com/v1/models?limit=1000"},
    {"CommandNullIsRelay", R"({"command":null,"token":"k"})", true,
     planned::transfer, "velto", true, true, false, "k",
     "https://velto.invalid/api/command", R"({"command":null,"token":"k"})"},
    {"EmptyTokenLeftOut", R"({"provider":"mlx","token":""})", false,
     planned::transfer, "mlx", false, false, false, nullptr,
     "http://localhost:8080/v1/chat/completions",
     R"({"model":"mlx-community\/Meta-Llama-3.1-8B-Instruct-4bit"})"},
    {"NumberTokenLeftOut", R"({"provider":"mlx","token":5})", false,
     planned::transfer, "mlx", false, false, false, nullptr,
     "http://localhost:8080/v1/chat/completions",
     R"({"model":"mlx-community\/Meta-Llama-3.1-8B-Instruct-4bit"})"},
    {"CrLfTokenRefused", R"({"list_models":true,"token":"k\r\nX-Evil: 1"})",
     false, planned::close, "velto", true, false, true},
    {"NulTokenRefused", R"({"provider":"openai","token":"k\u0000x"})", false,
     planned::close, "openai"},
    // The audit model keeps the empty string; the body carries the default.
    {"AuditEmptyModel",
     R"({"provider":"openai","model":"","messages":[{"content":"a"},{"content":2}]})",
     true, planned::transfer, "openai", false, false, false, nullptr,
     "https://api.openai.com/v1/chat/completions",
     R"({"messages":[{"content":"a"},{"content":2}],"model":"gpt-5.2"})", true,
     "", "a\n"},
    {"AuditDefaultModelNoPrompt", R"({"provider":"anthropic","model":5})", true,
     planned::transfer, "anthropic", false, false, false, nullptr,
     "https://api.anthropic.com/v1/messages",
     R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,"messages":[]})",
     true, "claude-opus-4-5-20251101", nullptr},
    {"AuditBackendEmptyPrompt", R"({"model":"m","messages":[],"token":"k"})",
     true, planned::transfer, "velto", true, false, false, "k",
     "https://velto.invalid/api/chat", R"({"model":"m","messages":[]})", true,
     "m", ""},
    {"AuditStringMessagesNoPrompt", R"({"messages":"hi"})", true,
     planned::transfer, "velto", true, false, false, nullptr,
     "https://velto.invalid/api/chat", R"({"messages":"hi"})", true,
     "zai-glm-4.6", nullptr},
};

void expect_text(const char *field, const char *got, const char *want)
{
  SCOPED_TRACE(field);
  if (want == nullptr) {
    EXPECT_EQ(got, nullptr) << got;
  } else {
    EXPECT_STREQ(got, want);
  }
}

planned planned_by(refusal why, const request_plan &plan)
{
  if (why != refusal::none) return planned::close;
  return plan.url == nullptr ? planned::builtin_list : planned::transfer;
}

TEST(PlanRequestTest, PlanPerRequest)
{
  for (const interpret_case &c : interpret_cases) {
    SCOPED_TRACE(c.name);
    scoped_json request(c.request);
    request_plan plan;
    const refusal why = plan_request(request.get(), c.audit, &plan);
    EXPECT_EQ(planned_by(why, plan), c.want);
    if (c.provider != nullptr) {
      ASSERT_EQ(plan.row, find_provider(c.provider));
      const request_class kind = c.list      ? request_class::model_list
                                 : c.command ? request_class::relay_command
                                 : c.own     ? request_class::backend_chat
                                             : request_class::translated_chat;
      EXPECT_EQ(plan.kind, kind);
    } else {
      EXPECT_EQ(plan.row, nullptr);
    }
    if (why != refusal::none) continue;
    expect_text("token", plan.token.data(), c.token);
    if (c.want == planned::transfer) expect_text("url", plan.url.get(), c.url);
    expect_text("body", plan.body.data(), c.body);
    // Every chat names its model for the usage ledger; only an audited one
    // has its prompt joined.
    if (c.audit || !is_audited(plan.kind))
      expect_text("model", plan.audit_model.get(), c.model);
    else
      EXPECT_NE(plan.audit_model, nullptr);
    expect_text("prompt", plan.audit_prompt.get(), c.prompt);
  }
}

// Strict requests: exactly one JSON value and nothing but whitespace after
// it; anything else is refused like invalid JSON.
TEST(ParseRequestPayloadTest, OnlyOneStrictValue)
{
  struct payload_case {
    const char *name;
    std::string payload;
    bool accepted;
  };
  const payload_case cases[] = {
      {"Object", R"({"list_models":true})", true},
      {"TrailingWhitespace", "{\"a\":1} \n\t\r", true},
      {"Number", "1", true},
      {"TrailingGarbage", R"({"list_models":true} trailing garbage)", false},
      {"SecondValue", "{}{}", false},
      {"SingleQuotedKeyTrailingComma", "{'list_models':true,}", false},
      {"TrailingCommaInArray", "[1,]", false},
      {"NulThenGarbage", std::string("{}\0garbage", 10), false},
      {"LiteralNull", "null", false},
      {"Empty", "", false},
      {"UnfinishedObject", "{", false},
  };
  for (const payload_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.payload;  // .c_str() adds the NUL
    const char *why = nullptr;
    const json_ptr value =
        parse_request_payload(text.c_str(), text.size(), &why);
    EXPECT_EQ(value != nullptr, c.accepted) << why;
  }
}

TEST(RequestIdTest, Version4Variant1Layout)
{
  struct id_case {
    const char *name;
    std::string bytes;
    const char *want;
  };
  const id_case cases[] = {
      {"ZerosGetVersionAndVariant", std::string(16, '\0'),
       "00000000-0000-4000-8000-000000000000"},
      {"OnesKeepLowBits", std::string(16, '\xff'),
       "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {"BytesInOrder",
       "\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef",
       "01234567-89ab-4def-8123-456789abcdef"},
  };
  for (const id_case &c : cases) {
    SCOPED_TRACE(c.name);
    char id[REQUEST_ID_LEN + 1];
    format_request_id(reinterpret_cast<const unsigned char *>(c.bytes.data()),
                      id);
    EXPECT_STREQ(id, c.want);
  }

  std::string previous;
  for (int i = 0; i < 64; i++) {
    char id[REQUEST_ID_LEN + 1];
    ASSERT_TRUE(make_request_id(id));
    const std::string text = id;
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos)
        << text;
    EXPECT_NE(text, previous);
    previous = text;
  }
}

TEST(JoinPromptTest, SeparatorFollowsContributingElementsButTheLast)
{
  struct prompt_case {
    const char *messages;
    const char *want;  // null: no prompt
  };
  const prompt_case cases[] = {
      {R"([{"content":"a"},{"content":"b"}])", "a\nb"},
      {R"([])", ""},
      // The last element contributes nothing: the separator stays.
      {R"([{"content":"a"},{"content":5}])", "a\n"},
      {R"([{"content":"a"},null])", "a\n"},
      {R"([{"content":"a"},{"role":"user"},{"content":"c"}])", "a\nc"},
      {R"([7,{"content":"b"}])", "b"},
      // Parts give their text and a placeholder per image, never its data.
      {R"([{"content":[{"type":"text","text":"what is this"},{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}}]},{"content":"b"}])",
       "what is this\n[image]\nb"},
      {R"([{"content":[{"type":"image","source":{}},{"type":"input_audio"},{"type":"text","text":5}]}])",
       "[image]"},
      // Parts without text show nothing, as a content of another type.
      {R"([{"content":[{"type":"file"}]},{"content":"b"}])", "b"},
      {R"([{"content":""},{"content":"b"}])", "\nb"},
      {"null", nullptr},
      {R"("text")", nullptr},
      {R"({"content":"a"})", nullptr},
  };
  for (const prompt_case &c : cases) {
    SCOPED_TRACE(c.messages);
    scoped_json messages(c.messages);
    char *prompt = join_prompt(messages.get());
    expect_text("prompt", prompt, c.want);
    free(prompt);
  }
}

}  // namespace
