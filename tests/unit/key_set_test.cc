// The keys file's text, credential files, and which requests take the
// daemon's key.
#include "request/key_set.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "providers/providers.h"
#include "scoped_text.h"

namespace {

const provider_entry *row(const char *name) { return find_provider(name); }

TEST(KeySetTest, KeysFileTextRead)
{
  const std::string text =
      "# keys held by the daemon\n"
      "\n"
      "openai=sk-openai-1\n"
      "  anthropic = sk-ant-2  \r\n"
      "groq=gsk=with=equals\n"
      "mistral=last-line-without-newline";
  key_set keys;
  keys_text_error error;
  ASSERT_TRUE(parse_keys_text(text.data(), text.size(), &keys, &error));
  EXPECT_STREQ(key_for_row(keys, row("openai")), "sk-openai-1");
  EXPECT_STREQ(key_for_row(keys, row("anthropic")), "sk-ant-2");
  EXPECT_STREQ(key_for_row(keys, row("groq")), "gsk=with=equals");
  EXPECT_STREQ(key_for_row(keys, row("mistral")), "last-line-without-newline");
  EXPECT_EQ(key_for_row(keys, row("velto")), nullptr);
  EXPECT_EQ(key_origin_of(keys, row("openai")), key_origin::keys_file);
  EXPECT_EQ(key_origin_of(keys, row("velto")), key_origin::none);
}

TEST(KeySetTest, BrokenTextRefusedAndKeysKept)
{
  struct broken_case {
    const char *name;
    std::string text;
    int line;
    const char *why;
  };
  const broken_case cases[] = {
      {"NoEquals", "openai=a\nopenai sk\n", 2, "expected ROW=VALUE"},
      {"UnknownRow", "# c\nopenia=sk\n", 2, "unknown provider"},
      {"RowTwice", "groq=a\ngroq=b\n", 2, "provider named twice"},
      {"EmptyKey", "groq=  \n", 1, "empty key"},
      {"ControlCharacter",
       std::string("groq=a\x01"
                   "b\n"),
       1, "control character in key"},
      {"NulInKey", std::string("groq=a\0b\n", 9), 1,
       "control character in key"},
      {"RowWithNul", std::string("gr\0oq=a\n", 8), 1, "unknown provider"},
  };
  for (const broken_case &c : cases) {
    SCOPED_TRACE(c.name);
    key_set keys;
    const std::string before = "openai=kept";
    keys_text_error error;
    ASSERT_TRUE(parse_keys_text(before.data(), before.size(), &keys, &error));
    EXPECT_FALSE(parse_keys_text(c.text.data(), c.text.size(), &keys, &error));
    EXPECT_EQ(error.line, c.line);
    EXPECT_STREQ(error.why, c.why);
    EXPECT_STREQ(key_for_row(keys, row("openai")), "kept");
    EXPECT_EQ(key_for_row(keys, row("groq")), nullptr);
  }
}

TEST(KeySetTest, CredentialFileText)
{
  struct credential_case {
    const char *name;
    std::string text;
    const char *want;  // null: refused
  };
  const credential_case cases[] = {
      {"AsItIs", "sk-1", "sk-1"},
      {"TrailingNewline", "sk-1\n", "sk-1"},
      {"TrailingCrLf", "sk-1\r\n", "sk-1"},
      {"Empty", "", nullptr},
      {"OnlyNewline", "\n", nullptr},
      {"TwoLines", "sk-1\nsk-2\n", nullptr},
  };
  for (const credential_case &c : cases) {
    SCOPED_TRACE(c.name);
    bool out_of_memory = true;
    const scoped_text key(
        credential_text_key(c.text.data(), c.text.size(), &out_of_memory));
    EXPECT_FALSE(out_of_memory);
    if (c.want == nullptr)
      EXPECT_EQ(key, nullptr);
    else
      EXPECT_STREQ(key.get(), c.want);
  }
}

TEST(KeySetTest, PlanWithoutTokenTakesRowKey)
{
  key_set keys;
  const std::string text = "openai=sk-daemon\nvelto=vk-daemon\n";
  keys_text_error error;
  ASSERT_TRUE(parse_keys_text(text.data(), text.size(), &keys, &error));

  struct plan_case {
    const char *name;
    const char *row;
    request_class kind;
    const char *token;  // the client's, or null
    const char *want;   // the plan's credential afterwards, or null
  };
  const plan_case cases[] = {
      {"ChatTakesKey", "openai", request_class::translated_chat, nullptr,
       "sk-daemon"},
      {"ModelListTakesKey", "openai", request_class::model_list, nullptr,
       "sk-daemon"},
      {"ClientTokenWins", "openai", request_class::translated_chat, "sk-client",
       "sk-client"},
      {"BackendChatTakesKey", "velto", request_class::backend_chat, nullptr,
       "vk-daemon"},
      {"BackendCommandTakesKey", "velto", request_class::relay_command, nullptr,
       "vk-daemon"},
      {"OtherRowsCommandTakesNone", "openai", request_class::relay_command,
       nullptr, nullptr},
      {"RowWithoutKey", "groq", request_class::translated_chat, nullptr,
       nullptr},
  };
  for (const plan_case &c : cases) {
    SCOPED_TRACE(c.name);
    request_plan plan;
    plan.row = row(c.row);
    plan.kind = c.kind;
    if (c.token != nullptr) {
      plan.token.text.reset(strdup(c.token));
      plan.token.len = strlen(c.token);
    }
    bool used = true;
    ASSERT_TRUE(attach_daemon_key(keys, &plan, &used));
    EXPECT_EQ(used, c.token == nullptr && c.want != nullptr);
    if (c.want == nullptr) {
      EXPECT_FALSE(plan.token);
    } else {
      EXPECT_STREQ(plan.token.data(), c.want);
      EXPECT_EQ(plan.token.len, strlen(c.want));
    }
  }
}

}  // namespace
