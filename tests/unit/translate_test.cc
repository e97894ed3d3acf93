// Translated chat bodies: the chat-completions form and Anthropic's messages
// form, checked as the exact text sent upstream. Under the sanitizers every
// row also checks that shared values are released exactly once.
#include "request/translate.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstdlib>
#include <string>

#include "request/providers.h"
#include "scoped_json.h"

namespace {

// The form follows the row's dialect, never its name or credential style.
const provider_entry anthropic_with_bearer = {"some-messages-api",
                                              "https://a.test/v1/messages",
                                              nullptr,
                                              "claude-test",
                                              chat_dialect::anthropic_messages,
                                              credential_style::bearer,
                                              model_list_shape::data_ids,
                                              usage_shape::anthropic,
                                              nullptr};
const provider_entry other_with_api_key = {"anthropic",
                                           "https://o.test/v1/chat/completions",
                                           nullptr,
                                           "other-model",
                                           chat_dialect::openai_compatible,
                                           credential_style::api_key,
                                           model_list_shape::data_ids,
                                           usage_shape::openai,
                                           nullptr};

struct translate_case {
  const char *name;
  const provider_entry *row;
  const char *request;
  const char *want;
};

const translate_case chat_cases[] = {
    {"KeyOrder", find_provider("openai"),
     R"({"provider":"openai","token":"t","model":"m1","messages":[{"role":"user","content":"hi"}],"temperature":0.5})",
     R"({"messages":[{"role":"user","content":"hi"}],"model":"m1","temperature":0.5})"},
    {"SystemRoleKept", find_provider("groq"),
     R"({"messages":[{"role":"system","content":"s"},{"content":"no role"}]})",
     R"({"messages":[{"role":"system","content":"s"},{"content":"no role"}],"model":"moonshotai\/kimi-k2-instruct"})"},
    {"EmptyModelIsDefault", find_provider("openai"), R"({"model":""})",
     R"({"model":"gpt-5.2"})"},
    {"NumberModelIsDefault", find_provider("openai"), R"({"model":5})",
     R"({"model":"gpt-5.2"})"},
    {"NullModelIsDefault", find_provider("openai"), R"({"model":null})",
     R"({"model":"gpt-5.2"})"},
    {"StringMessagesUnchanged", find_provider("mistral"),
     R"({"messages":"hello"})",
     R"({"messages":"hello","model":"mistral-large-latest"})"},
    {"NullMessagesLeftOut", find_provider("mistral"), R"({"messages":null})",
     R"({"model":"mistral-large-latest"})"},
    // Other keys follow in order, JSON null included; the daemon's own keys
    // (a false list_models too) never reach the provider.
    {"OtherKeysCopiedOwnKeysLeftOut", find_provider("ollama"),
     R"({"stream":true,"model":"m","top_p":null,"list_models":false,"provider":"ollama","command":"c","token":"t"})",
     R"({"model":"m","stream":true,"top_p":null,"stream_options":{"include_usage":true}})"},
    // Token counts of a stream are asked for only where the provider
    // documents the member, and a client's own options stay as given.
    {"StreamUsageNotAskedOfMistral", find_provider("mistral"),
     R"({"model":"m","stream":true})", R"({"model":"m","stream":true})"},
    {"ClientStreamOptionsKept", find_provider("openai"),
     R"({"model":"m","stream":true,"stream_options":{"include_usage":false}})",
     R"({"model":"m","stream":true,"stream_options":{"include_usage":false}})"},
    {"NoStreamNoOptions", find_provider("openai"),
     R"({"model":"m","stream":"true"})", R"({"model":"m","stream":"true"})"},
    {"SlashEscaped", find_provider("together"), R"({"stop":["a/b"]})",
     R"({"model":"meta-llama\/Llama-3.3-70B-Instruct-Turbo","stop":["a\/b"]})"},
    {"ApiKeyHeaderRowStillChatForm", &other_with_api_key,
     R"({"messages":[{"role":"system","content":"s"}]})",
     R"({"messages":[{"role":"system","content":"s"}],"model":"other-model"})"},
};

const translate_case messages_cases[] = {
    {"KeyOrderWithMaxTokens", find_provider("anthropic"),
     R"({"provider":"anthropic","token":"t","messages":[{"role":"user","content":"hi"}],"max_tokens":1000,"system":"brief"})",
     R"({"model":"claude-opus-4-5-20251101","max_tokens":1000,"messages":[{"role":"user","content":"hi"}],"system":"brief"})"},
    {"DefaultMaxTokens", find_provider("anthropic"),
     R"({"model":"c1","stream":true,"messages":[]})",
     R"({"model":"c1","max_tokens":4096,"messages":[],"stream":true})"},
    // system and role-less messages leave the list, a numeric role passes,
    // and the comparison is case-sensitive.
    {"RoleFilter", find_provider("anthropic"),
     R"({"messages":[{"role":"system","content":"s"},{"content":"none"},{"role":null,"content":"n"},{"role":1,"content":"num"},"text",null,{"role":"user","content":"u"},{"role":"System","content":"S"}]})",
     R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,"messages":[{"role":1,"content":"num"},{"role":"user","content":"u"},{"role":"System","content":"S"}],"system":"s"})"},
    // System texts move to "system", in order, a blank line apart; one
    // whose content is not a string is left out.
    {"SystemMessagesJoined", find_provider("anthropic"),
     R"({"messages":[{"role":"system","content":"be brief"},{"role":"user","content":"q"},{"role":"system","content":[{"type":"text","text":"x"}]},{"role":"system","content":"cite/sources"}],"temperature":0})",
     R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,"messages":[{"role":"user","content":"q"}],"system":"be brief\n\ncite\/sources","temperature":0})"},
    // The client's own "system" stays as given, in its place.
    {"ClientSystemKept", find_provider("anthropic"),
     R"({"system":[{"type":"text","text":"mine"}],"messages":[{"role":"system","content":"dropped"}]})",
     R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,"messages":[],"system":[{"type":"text","text":"mine"}]})"},
    {"OwnKeysLeftOut", find_provider("anthropic"),
     R"({"list_models":false,"command":null,"provider":"anthropic","token":"t","stream":false})",
     R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,"messages":[],"stream":false})"},
    {"StringMessagesEmpty", find_provider("anthropic"),
     R"({"messages":"hello","model":""})",
     R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,"messages":[]})"},
    {"AbsentMessagesEmpty", find_provider("anthropic"), R"({"model":5})",
     R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,"messages":[]})"},
    {"NullMessagesEmpty", find_provider("anthropic"), R"({"messages":null})",
     R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,"messages":[]})"},
    {"ChosenByNameNotHeaderStyle", &anthropic_with_bearer,
     R"({"max_tokens":"x"})",
     R"({"model":"claude-test","max_tokens":"x","messages":[]})"},
};

void run_cases(const translate_case *cases, size_t count)
{
  for (size_t i = 0; i < count; i++) {
    const translate_case &c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.row, nullptr);
    scoped_json request(c.request);
    ASSERT_NE(request.get(), nullptr);
    const std::string before = json_object_to_json_string(request.get());
    char *body = build_translated_body(request.get(), c.row);
    ASSERT_NE(body, nullptr);
    EXPECT_STREQ(body, c.want);
    free(body);
    // The request is borrowed: the caller still holds it whole.
    EXPECT_EQ(json_object_to_json_string(request.get()), before);
  }
}

TEST(TranslateTest, ChatCompletionsForm)
{
  run_cases(chat_cases, std::size(chat_cases));
}

TEST(TranslateTest, AnthropicMessagesForm)
{
  run_cases(messages_cases, std::size(messages_cases));
}

}  // namespace
