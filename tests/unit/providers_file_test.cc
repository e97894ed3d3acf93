// The providers file: what a file's rows become, and the exact words for
// each kind of file that is refused.
#include "daemon/providers_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Parses providers files held in strings and checks either the plan they give or the exact words
// of the refusal. Each test goes through read(), which gathers the verdict, the plan, the warnings
// and the reason in one value. A plan keeps new rows apart from overrides of built-in rows. A
// refusal concerns the whole file, and its reason names the first problem met, so the order of the
// parser's checks is part of what is tested.
struct read_result {
  bool taken = false;
  row_table_plan plan;
  std::vector<std::string> warnings;
  std::string why;
};

read_result read(const std::string &text)
{
  read_result result;
  // The path is just a label, and no such file is opened. It appears in syntax errors together
  // with the line, while errors about a value name the field instead.
  result.taken = read_providers_text(text, "/cfg/providers.toml", &result.plan,
                                     &result.warnings, &result.why);
  return result;
}

TEST(ProvidersFileTest, RowsTakeTheirDialectsEndpointsAndTheirOwnFields)
{
  // Five provider tables, chosen so that defaults and explicit settings can be told apart: gpu-box
  // leans on the defaults, box2 overrides several. The unrelated [other] table must not cause a
  // refusal.
  const read_result got = read(R"(
# a vLLM box on the local network, then a model list given by hand
[provider.gpu-box]
base_url = "http://gpu-box:8000/v1/"
default_model = "qwen3"
key_env = "GPU_BOX_KEY"

[provider.azure]
base_url = "https://corp.openai.azure.com/openai/deployments/gpt4o"
auth = "api-key"
query = { api-version = "2024-10-21" }
headers = { X-Team = "search" }
models = ["gpt-4o", "gpt-4o-mini"]

[provider.claude-proxy]
base_url = "https://proxy.corp/anthropic/v1"
dialect = "anthropic"
default_model = "claude-x"
headers = { anthropic-version = "2024-01-01" }

[provider.box2]
base_url = "http://127.0.0.1:11434"
dialect = "ollama"
auth = "none"
default_model = "llama3"
multiplexes = true
stream_usage = false
streams = false

[provider.openai]
base_url = "https://proxy.corp/openai/v1"
prices = { note = "left to the usage ledger" }

[other]
left = "to other readers"
)");
  ASSERT_TRUE(got.taken) << got.why;
  // Four rows from five tables: openai is a built-in name, so its table becomes an override
  // further down.
  ASSERT_EQ(got.plan.rows.size(), 4u);

  const user_row_definition &gpu = got.plan.rows[0];
  EXPECT_EQ(gpu.name, "gpu-box");  // the file's order, not sorted
  // The trailing slash of base_url is dropped before the path is added, or the URL would hold
  // "v1//chat".
  EXPECT_EQ(gpu.chat_url, "http://gpu-box:8000/v1/chat/completions");
  EXPECT_EQ(gpu.models_url, "http://gpu-box:8000/v1/models");
  // The table sets neither dialect nor auth, so this and the bearer credential below are the
  // defaults.
  EXPECT_EQ(gpu.dialect, chat_dialect::openai_chat);
  EXPECT_EQ(gpu.credential, credential_style::bearer);
  // The plan holds the variable's name, not the key itself.
  EXPECT_EQ(gpu.key_env, "GPU_BOX_KEY");
  EXPECT_FALSE(gpu.multiplexes);  // plain http: HTTP/1.1
  EXPECT_TRUE(gpu.stream_usage_option);

  const user_row_definition &azure = got.plan.rows[1];
  // The query table is appended after the chat path. It cannot be written in base_url, which is
  // refused when it has a query.
  EXPECT_EQ(azure.chat_url,
            "https://corp.openai.azure.com/openai/deployments/gpt4o/chat/"
            "completions?api-version=2024-10-21");
  // The file's "api-key" maps to azure_api_key. The similarly named api_key style is what the
  // anthropic dialect gets below.
  EXPECT_EQ(azure.credential, credential_style::azure_api_key);
  EXPECT_EQ(azure.headers, std::vector<std::string>{"X-Team: search"});
  // A list given by hand replaces fetching, so the models URL stays empty.
  EXPECT_EQ(azure.model_list, model_list_shape::builtin);
  EXPECT_EQ(azure.models_url, "");
  EXPECT_EQ(azure.models, (std::vector<std::string>{"gpt-4o", "gpt-4o-mini"}));
  EXPECT_EQ(azure.default_model, "gpt-4o");  // the list's first
  // Not set in the file: an https row multiplexes by default, while the plain http row above does
  // not.
  EXPECT_TRUE(azure.multiplexes);

  const user_row_definition &claude = got.plan.rows[2];
  EXPECT_EQ(claude.chat_url, "https://proxy.corp/anthropic/v1/messages");
  EXPECT_EQ(claude.dialect, chat_dialect::anthropic_messages);
  // No auth is given, so the credential style comes from the dialect, as does the paging below.
  EXPECT_EQ(claude.credential, credential_style::api_key);
  EXPECT_EQ(claude.paging, model_list_paging::after_id);
  // The row's own version line replaces the dialect's.
  EXPECT_EQ(claude.headers,
            std::vector<std::string>{"anthropic-version: 2024-01-01"});

  const user_row_definition &box = got.plan.rows[3];
  // An ollama base_url is the bare host, and the row adds /v1 for chat but /api/tags for the model
  // list. With the other two dialects, base_url already carries the version.
  EXPECT_EQ(box.chat_url, "http://127.0.0.1:11434/v1/chat/completions");
  EXPECT_EQ(box.models_url, "http://127.0.0.1:11434/api/tags");
  EXPECT_EQ(box.model_list, model_list_shape::models_names);
  EXPECT_EQ(box.credential, credential_style::none);
  // An explicit true wins over the plain http default seen on gpu-box.
  EXPECT_TRUE(box.multiplexes);
  EXPECT_FALSE(box.stream_usage_option);
  EXPECT_FALSE(box.streams);
  // The counterpart to box2's explicit false: a row that does not mention streams has it on.
  EXPECT_TRUE(gpu.streams);

  // An override carries the new base_url. The prices field in the same table is passed over
  // without an error, although an unknown field in a row of one's own is refused.
  ASSERT_EQ(got.plan.overrides.size(), 1u);
  EXPECT_EQ(got.plan.overrides[0].name, "openai");
  EXPECT_EQ(got.plan.overrides[0].base_url, "https://proxy.corp/openai/v1");

  // Plain http to another machine is warned about; to this one it is not.
  EXPECT_EQ(got.warnings,
            std::vector<std::string>{
                "providers.gpu-box sends its requests, key included, over "
                "plain http to gpu-box: anyone on the way can read them"});
}

TEST(ProvidersFileTest, NoFileTableIsNoRows)
{
  // A file holding just a comment is valid and gives an empty plan, which is different from a
  // refusal.
  const read_result got = read("# nothing yet\n");
  ASSERT_TRUE(got.taken) << got.why;
  EXPECT_TRUE(got.plan.rows.empty());
  EXPECT_TRUE(got.plan.overrides.empty());
}

TEST(ProvidersFileTest, RefusedFilesSayWhatAndWhere)
{
  // The reason quotes the offending value as text: a missing one as '', the number 8000 as '8000',
  // an empty array as '[]'. For a list it quotes the bad element alone, so ['m', 2] gives '2'. The
  // file's tables are called provider, but the messages say providers.
  struct refused_case {
    const char *name;
    const char *text;
    const char *why;
  };
  // Several texts have more than one fault on purpose or by omission: UnknownDialect,
  // UrlOfWrongType, UpperCaseName and UnknownField also lack a default_model. Their expected words
  // hold only while the name, the fields, base_url and dialect are checked before the missing
  // model. Moving that check forward would change these messages.
  const refused_case cases[] = {
      {"NotToml", "[provider.a\n",
       "/cfg/providers.toml, line 1: Error while parsing table header: "
       "expected ']', saw '\\n'"},
      {"DuplicateName",
       "[provider.a]\nbase_url = 'https://a/v1'\ndefault_model = 'm'\n"
       "[provider.a]\nbase_url = 'https://b/v1'\n",
       "/cfg/providers.toml, line 4: Error while parsing table header: "
       "cannot redefine existing table 'provider.a'"},
      {"UnknownDialect",
       "[provider.a]\nbase_url = 'https://a/v1'\ndialect = 'gemini'\n",
       "invalid value for providers.a.dialect: 'gemini' (allowed: openai, "
       "ollama, anthropic)"},
      {"NoBaseUrl", "[provider.a]\ndefault_model = 'm'\n",
       "invalid value for providers.a.base_url: '' (allowed: an http:// or "
       "https:// URL with a host and a path prefix, no user, query or "
       "fragment)"},
      {"OtherScheme",
       "[provider.a]\nbase_url = 'ftp://a/v1'\ndefault_model = 'm'\n",
       "invalid value for providers.a.base_url: 'ftp://a/v1' (allowed: an "
       "http:// or https:// URL with a host and a path prefix, no user, query "
       "or fragment)"},
      {"KeyInUrl",
       "[provider.a]\nbase_url = 'https://me:sk-1@a/v1'\ndefault_model = "
       "'m'\n",
       "invalid value for providers.a.base_url: 'https://me:sk-1@a/v1' "
       "(allowed: an http:// or https:// URL with a host and a path prefix, "
       "no user, query or fragment)"},
      {"QueryInUrl",
       "[provider.a]\nbase_url = 'https://a/v1?x=1'\ndefault_model = 'm'\n",
       "invalid value for providers.a.base_url: 'https://a/v1?x=1' (allowed: "
       "an http:// or https:// URL with a host and a path prefix, no user, "
       "query or fragment)"},
      {"UrlOfWrongType", "[provider.a]\nbase_url = 8000\n",
       "invalid value for providers.a.base_url: '8000' (allowed: an http:// "
       "or https:// URL with a host and a path prefix, no user, query or "
       "fragment)"},
      {"NameClash",
       "[provider.openai]\nbase_url = 'https://a/v1'\ndialect = 'openai'\n",
       "invalid value for providers.openai.dialect: 'openai' (allowed: only "
       "base_url for the built-in row openai)"},
      {"BackendNotMoved", "[provider.velto]\nbase_url = 'https://a/api'\n",
       "invalid value for providers.velto.base_url: 'https://a/api' (allowed: "
       "none: the velto row's host is VELTOD_VELTO_HOST)"},
      {"UpperCaseName", "[provider.GPU]\nbase_url = 'https://a/v1'\n",
       "invalid value for providers.GPU: 'GPU' (allowed: a name of a-z, 0-9 "
       "and '-', at most 48 characters)"},
      {"RowNotATable", "[provider]\na = 1\n",
       "invalid value for providers.a: '1' (allowed: a table)"},
      {"ProvidersNotATable", "provider = 'a'\n",
       "invalid value for providers: 'a' (allowed: [provider.NAME] tables)"},
      {"UnknownField",
       "[provider.a]\nbase_url = 'https://a/v1'\ncolour = 'red'\n",
       "unknown field providers.a.colour (known: base_url, dialect, auth, "
       "headers, query, default_model, models, models_path, key_env, "
       "streams, stream_usage, multiplexes)"},
      {"NoModel", "[provider.a]\nbase_url = 'https://a/v1'\n",
       "invalid value for providers.a.default_model: '' (allowed: a model "
       "name (required without models))"},
      {"ModelOfWrongType",
       "[provider.a]\nbase_url = 'https://a/v1'\ndefault_model = 3.5\n",
       "invalid value for providers.a.default_model: '3.5' (allowed: a model "
       "name, not empty, without control characters)"},
      {"UnknownAuth",
       "[provider.a]\nbase_url = 'https://a/v1'\ndefault_model = 'm'\n"
       "auth = 'basic'\n",
       "invalid value for providers.a.auth: 'basic' (allowed: bearer, "
       "x-api-key, api-key, none)"},
      {"HeaderTheDaemonWrites",
       "[provider.a]\nbase_url = 'https://a/v1'\ndefault_model = 'm'\n"
       "headers = { Authorization = 'Bearer sk-1' }\n",
       "invalid value for providers.a.headers: 'Authorization = Bearer sk-1' "
       "(allowed: a table of header names and values, no control characters, "
       "none of the lines the daemon writes itself (Authorization, x-api-key, "
       "api-key, Host, Content-Type, Content-Length, Accept-Encoding, "
       "Transfer-Encoding, Connection))"},
      {"HeaderValueOfWrongType",
       "[provider.a]\nbase_url = 'https://a/v1'\ndefault_model = 'm'\n"
       "headers = { X-Team = 5 }\n",
       "invalid value for providers.a.headers: 'X-Team = 5' (allowed: a table "
       "of header names and values, no control characters, none of the lines "
       "the daemon writes itself (Authorization, x-api-key, api-key, Host, "
       "Content-Type, Content-Length, Accept-Encoding, Transfer-Encoding, "
       "Connection))"},
      {"QueryNotATable",
       "[provider.a]\nbase_url = 'https://a/v1'\ndefault_model = 'm'\n"
       "query = 'api-version=1'\n",
       "invalid value for providers.a.query: 'api-version=1' (allowed: a "
       "table of strings)"},
      {"EmptyModels", "[provider.a]\nbase_url = 'https://a/v1'\nmodels = []\n",
       "invalid value for providers.a.models: '[]' (allowed: at least one "
       "model name)"},
      {"ModelsOfWrongType",
       "[provider.a]\nbase_url = 'https://a/v1'\nmodels = ['m', 2]\n",
       "invalid value for providers.a.models: '2' (allowed: an array of model "
       "names, not empty, without control characters)"},
      {"ModelsAndPath",
       "[provider.a]\nbase_url = 'https://a/v1'\nmodels = ['m']\n"
       "models_path = '/list'\n",
       "invalid value for providers.a.models_path: '/list' (allowed: nothing "
       "when models gives the list)"},
      {"RelativeModelsPath",
       "[provider.a]\nbase_url = 'https://a/v1'\ndefault_model = 'm'\n"
       "models_path = 'list'\n",
       "invalid value for providers.a.models_path: 'list' (allowed: a path "
       "under base_url, starting with '/')"},
      {"KeyEnvNotAName",
       "[provider.a]\nbase_url = 'https://a/v1'\ndefault_model = 'm'\n"
       "key_env = 'MY KEY'\n",
       "invalid value for providers.a.key_env: 'MY KEY' (allowed: an "
       "environment variable name)"},
      {"FlagOfWrongType",
       "[provider.a]\nbase_url = 'https://a/v1'\ndefault_model = 'm'\n"
       "multiplexes = 'yes'\n",
       "invalid value for providers.a.multiplexes: 'yes' (allowed: true, "
       "false)"},
  };
  for (const refused_case &c : cases) {
    SCOPED_TRACE(c.name);
    const read_result got = read(c.text);
    EXPECT_FALSE(got.taken);
    // The full sentence is compared, so rewording a message or adding a known field, dialect or
    // auth style means updating the cases that list the allowed values.
    EXPECT_EQ(got.why, c.why);
  }
}

TEST(ProvidersFileTest, AtMostSoManyRows)
{
  std::string text;
  // The <= writes one row more than the limit: r0 to r64 is 65 rows. Each is valid by itself, so
  // the count is the sole reason to refuse.
  for (size_t i = 0; i <= MAX_USER_ROWS; i++)
    text += "[provider.r" + std::to_string(i) +
            "]\nbase_url = 'https://a/v1'\ndefault_model = 'm'\n";
  const read_result got = read(text);
  // The surplus row is not simply dropped: the whole file is refused.
  EXPECT_FALSE(got.taken);
  // The row named is the first beyond the limit in the file's order. Sorted by name, the last
  // would be r9. The 64 is written out here, so a change of MAX_USER_ROWS has to be made in this
  // text too.
  EXPECT_EQ(got.why,
            "invalid value for providers.r64: 'r64' (allowed: at most 64 rows "
            "of your own)");
}

}  // namespace
