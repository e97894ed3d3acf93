// The provider table, its host and model settings and the lookup by name.
#include "providers/providers.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

namespace {

// The environment a test hands to configure_provider_hosts.
std::map<std::string, std::string> fake_environment;

const char *fake_lookup(const char *name)
{
  const auto found = fake_environment.find(name);
  return found == fake_environment.end() ? nullptr : found->second.c_str();
}

// Applies env (only) to the table, hosts then models as at start-up;
// restores the defaults when the test ends.
class ProviderHostsTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(configure({})); }

  static bool configure(std::map<std::string, std::string> env,
                        const char **bad_name = nullptr,
                        const char **bad_value = nullptr)
  {
    fake_environment = std::move(env);
    const char *name = nullptr;
    const char *value = nullptr;
    const bool ok = configure_provider_hosts(fake_lookup, &name, &value) &&
                    configure_provider_models(fake_lookup, &name, &value);
    if (bad_name != nullptr) *bad_name = name;
    if (bad_value != nullptr) *bad_value = value;
    return ok;
  }
};

struct row_case {
  const char *name;
  const char *chat_url;
  const char *models_url;
  const char *default_model;
  bool uses_api_key_header;
};

// Written out in full: these are the endpoints the outside parties serve.
const row_case default_rows[] = {
    {"velto", "https://velto.invalid/api/chat", nullptr, "zai-glm-4.6", false},
    {"cerebras", "https://api.cerebras.ai/v1/chat/completions",
     "https://api.cerebras.ai/v1/models", "zai-glm-4.6", false},
    {"gemini",
     "https://generativelanguage.googleapis.com/v1beta/openai/chat/completions",
     "https://generativelanguage.googleapis.com/v1beta/openai/models",
     "gemini-3-pro-preview", false},
    {"groq", "https://api.groq.com/openai/v1/chat/completions",
     "https://api.groq.com/openai/v1/models", "moonshotai/kimi-k2-instruct",
     false},
    {"anthropic", "https://api.anthropic.com/v1/messages",
     "https://api.anthropic.com/v1/models", "claude-opus-4-5-20251101", true},
    {"mistral", "https://api.mistral.ai/v1/chat/completions",
     "https://api.mistral.ai/v1/models", "mistral-large-latest", false},
    {"openai", "https://api.openai.com/v1/chat/completions",
     "https://api.openai.com/v1/models", "gpt-5.2", false},
    {"openrouter", "https://openrouter.ai/api/v1/chat/completions",
     "https://openrouter.ai/api/v1/models", "deepseek/deepseek-r1-0528:free",
     false},
    {"perplexity", "https://api.perplexity.ai/chat/completions",
     "https://api.perplexity.ai/models", "sonar-pro", false},
    {"together", "https://api.together.xyz/v1/chat/completions",
     "https://api.together.xyz/v1/models",
     "meta-llama/Llama-3.3-70B-Instruct-Turbo", false},
    {"x", "https://api.x.ai/v1/chat/completions", "https://api.x.ai/v1/models",
     "grok-4-1-fast-non-reasoning", false},
    {"ollama", "http://localhost:11434/v1/chat/completions",
     "http://localhost:11434/api/tags", "llama3", false},
    {"mlx", "http://localhost:8080/v1/chat/completions",
     "http://localhost:8080/v1/models",
     "mlx-community/Meta-Llama-3.1-8B-Instruct-4bit", false},
};

void expect_row(const provider_entry &row, const row_case &want)
{
  SCOPED_TRACE(want.name);
  EXPECT_STREQ(row.name, want.name);
  EXPECT_STREQ(row.chat_url, want.chat_url);
  EXPECT_STREQ(row.models_url, want.models_url);
  EXPECT_STREQ(row.default_model, want.default_model);
  EXPECT_EQ(row.credential == credential_style::api_key,
            want.uses_api_key_header);
}

// The default row named name.
row_case default_row(std::string_view name)
{
  for (const row_case &row : default_rows)
    if (name == row.name) return row;
  ADD_FAILURE() << "no default row " << name;
  return {};
}

// The table's row named want.name, compared with want.
void expect_row_named(const row_case &want)
{
  const provider_entry *row = find_provider(want.name);
  ASSERT_NE(row, nullptr) << want.name;
  expect_row(*row, want);
}

TEST_F(ProviderHostsTest, DefaultsInTableOrderEndedByEmptyRow)
{
  ASSERT_TRUE(configure({}));
  static_assert(std::size(default_rows) == PROVIDER_COUNT);
  for (size_t i = 0; i < PROVIDER_COUNT; i++) {
    expect_row(provider_table[i], default_rows[i]);
    // Only Anthropic's model list comes in pages.
    EXPECT_EQ(provider_table[i].paging,
              std::string_view(default_rows[i].name) == "anthropic"
                  ? model_list_paging::after_id
                  : model_list_paging::single);
  }
  const provider_entry &end = provider_table[PROVIDER_COUNT];
  EXPECT_EQ(end.name, nullptr);
  EXPECT_EQ(end.chat_url, nullptr);
  EXPECT_EQ(end.models_url, nullptr);
  EXPECT_EQ(end.default_model, nullptr);
  EXPECT_EQ(end.fixed_header, nullptr);
  EXPECT_STREQ(velto_command_url(), "https://velto.invalid/api/command");
}

TEST_F(ProviderHostsTest, SettingReplacesOnlyTheAuthorityOfItsRow)
{
  ASSERT_TRUE(configure({{"VELTOD_OPENAI_HOST", "gateway.test:8443"},
                         {"VELTOD_OLLAMA_HOST", "[::1]:11500"},
                         {"VELTOD_X_HOST", "x.test"},
                         {"VELTOD_VELTO_HOST", "backend.test:9000"}}));
  struct moved_case {
    const char *name;
    const char *chat_url;
    const char *models_url;
  };
  const moved_case moved[] = {
      {"openai", "https://gateway.test:8443/v1/chat/completions",
       "https://gateway.test:8443/v1/models"},
      {"ollama", "http://[::1]:11500/v1/chat/completions",
       "http://[::1]:11500/api/tags"},
      {"x", "https://x.test/v1/chat/completions", "https://x.test/v1/models"},
      // The backend's row still has no models endpoint.
      {"velto", "https://backend.test:9000/api/chat", nullptr},
  };
  for (const moved_case &c : moved) {
    row_case want = default_row(c.name);
    want.chat_url = c.chat_url;
    want.models_url = c.models_url;
    expect_row_named(want);
  }
  // The backend's setting serves its command endpoint as well.
  EXPECT_STREQ(velto_command_url(), "https://backend.test:9000/api/command");
  for (const char *unset : {"anthropic", "mlx"})
    expect_row_named(default_row(unset));

  // A later run without settings is back on the defaults.
  ASSERT_TRUE(configure({}));
  expect_row_named(default_row("openai"));
  EXPECT_STREQ(velto_command_url(), "https://velto.invalid/api/command");
}

TEST_F(ProviderHostsTest, InvalidSettingNamedAndTableLeftAlone)
{
  const char *name = nullptr;
  const char *value = nullptr;
  EXPECT_FALSE(configure(
      {{"VELTOD_GROQ_HOST", "good.test"}, {"VELTOD_MLX_HOST", "evil.test/x"}},
      &name, &value));
  EXPECT_STREQ(name, "VELTOD_MLX_HOST");
  EXPECT_STREQ(value, "evil.test/x");
  expect_row_named(default_row("groq"));
}

TEST_F(ProviderHostsTest, ModelSettingReplacesTheDefaultModelOfItsRow)
{
  ASSERT_TRUE(configure({{"VELTOD_OPENAI_MODEL", "gpt-next"},
                         {"VELTOD_OPENAI_HOST", "gateway.test"},
                         {"VELTOD_VELTO_MODEL", "own model/v2"}}));
  row_case openai = default_row("openai");
  openai.chat_url = "https://gateway.test/v1/chat/completions";
  openai.models_url = "https://gateway.test/v1/models";
  openai.default_model = "gpt-next";
  expect_row_named(openai);
  row_case velto = default_row("velto");
  velto.default_model = "own model/v2";
  expect_row_named(velto);
  expect_row_named(default_row("groq"));

  ASSERT_TRUE(configure({}));
  expect_row_named(default_row("openai"));
  expect_row_named(default_row("velto"));
}

TEST_F(ProviderHostsTest, InvalidModelSettingNamedAndTableLeftAlone)
{
  struct bad_case {
    const char *value;
    const char *shown;
  };
  const bad_case cases[] = {{"", ""}, {"m\n", "m\\n"}, {"a\tb", "tab"}};
  for (const bad_case &c : cases) {
    SCOPED_TRACE(c.shown);
    const char *name = nullptr;
    const char *value = nullptr;
    EXPECT_FALSE(
        configure({{"VELTOD_GROQ_MODEL", "fine"}, {"VELTOD_X_MODEL", c.value}},
                  &name, &value));
    EXPECT_STREQ(name, "VELTOD_X_MODEL");
    EXPECT_STREQ(value, c.value);
    expect_row_named(default_row("groq"));
  }
  EXPECT_FALSE(is_valid_model_setting(std::string_view("m\0x", 3)));
  EXPECT_FALSE(is_valid_model_setting("m\x7f"));
  EXPECT_TRUE(is_valid_model_setting("org/model:tag @ 1"));
}

TEST(HostSettingTest, AuthoritiesOnly)
{
  struct host_case {
    const char *value;
    bool valid;
  };
  const host_case cases[] = {
      {"api.example.com", true},
      {"gateway.test:8443", true},
      {"127.0.0.1:1", true},
      {"a-b_c.d~e:65535", true},
      {"[::1]", true},
      {"[2001:db8::1]:8080", true},
      {"[::ffff:127.0.0.1]", true},
      {"", false},
      {"host/path", false},
      {"user@host", false},
      {"host?q", false},
      {"host#f", false},
      {"ho st", false},
      {"host\t", false},
      {"host\r\nX-Injected: 1", false},
      {"https://host", false},
      {"host:", false},
      {"host:0", false},
      {"host:65536", false},
      {"host:080a", false},
      {"host:1:2", false},
      {":8080", false},
      {"::1", false},
      {"[::1", false},
      {"[]", false},
      {"[::1]8080", false},
      {"[::g]", false},
      // Brackets hold an IPv6 address, not any run of its characters: libcurl
      // refuses the URL otherwise, and every request to the row would fail.
      {"[fe60:91]", false},
      {"[1]", false},
      {"[:]", false},
      {"[1.2.3.4]", false},
      {"[1:2:3:4:5:6:7:8:9]", false},
      {"[::ffff:1.2.3]", false},
  };
  for (const host_case &c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is_valid_host_setting(c.value), c.valid);
  }
  // A NUL inside the value is not part of a host name either.
  EXPECT_FALSE(is_valid_host_setting(std::string_view("host\0x", 6)));
}

TEST(FindProviderTest, ExactCaseSensitiveNames)
{
  EXPECT_EQ(find_provider("velto"), &provider_table[0]);
  ASSERT_NE(find_provider("x"), nullptr);
  EXPECT_STREQ(find_provider("x")->default_model,
               "grok-4-1-fast-non-reasoning");
  for (const char *unknown : {"", "OpenAI", "xai", "velto ", "Velto"}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(find_provider(unknown), nullptr);
  }
}

}  // namespace
