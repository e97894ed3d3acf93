// Translated messages bodies held against the provider SDK's own request
// type, a check that does not rest on the daemon's reading of the API: each
// body becomes a typed constant in a TypeScript file that tsc must accept
// (no unknown member, no value of the wrong shape). Skipped when node or the
// pinned packages (tests/sdk_types, installed by scripts/setup_tests.sh)
// are missing.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "dialects/dialect.h"
#include "providers/providers.h"
#include "scoped_json.h"
#include "support/temp_dir.h"

namespace {

const std::string SDK_DIR = std::string(TESTS_SOURCE_DIR) + "/sdk_types";

// Chat-form requests covering every member the messages form rewrites. The
// sampling members (temperature, top_p, top_k) pass as given and are left
// out: the pinned SDK no longer declares them.
const char *const REQUESTS[] = {
    R"({"messages":[{"role":"system","content":[{"type":"text","text":"be terse"}]},)"
    R"({"role":"user","content":[{"type":"text","text":"what is this"},)"
    R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}},)"
    R"({"type":"image_url","image_url":{"url":"https://x.test/a.jpg","detail":"low"}}]},)"
    R"({"role":"assistant","content":"Looking.","tool_calls":[{"id":"c1","type":"function",)"
    R"("function":{"name":"f","arguments":"{\"a\":1}"}}]},)"
    R"({"role":"tool","tool_call_id":"c1","content":"42"},)"
    R"({"role":"tool","tool_call_id":"c2","content":[{"type":"text","text":"7"}]}],)"
    R"("tools":[{"type":"function","function":{"name":"f","description":"d",)"
    R"("parameters":{"type":"object","properties":{"a":{"type":"integer"}}}}},)"
    R"({"type":"function","function":{"name":"g"}}],)"
    R"("tool_choice":"required","parallel_tool_calls":false,"stop":"x","user":"u-1",)"
    R"("max_completion_tokens":100})",
    R"({"system":[{"type":"text","text":"mine"}],"messages":[{"role":"developer","content":"d"},)"
    R"({"role":"user","content":"hi"}],"tool_choice":{"type":"function","function":{"name":"f"}},)"
    R"("tools":[{"type":"function","function":{"name":"f"}}],"stream":true,)"
    R"("stream_options":{"include_usage":true},"n":1,"seed":null,)"
    R"("response_format":{"type":"json_schema","json_schema":{"name":"n","schema":{"type":"object"}}}})",
    R"({"system":"mine","messages":[{"role":"system","content":"theirs"},{"role":"user","content":"q"}],)"
    R"("tools":[{"type":"function","function":{"name":"f"}}],"parallel_tool_calls":false,)"
    R"("metadata":{},"user":"u","stop":["a","b"],"tool_choice":"none"})",
};

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

bool has_node() { return system("command -v node >/dev/null 2>&1") == 0; }

// Runs command; its exit status, with its output in *output.
int run(const std::string &command, std::string *output)
{
  FILE *pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char chunk[4096];
  size_t got = 0;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0)
    output->append(chunk, got);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TranslateSdkTypesTest, BodiesAreMessageCreateParams)
{
  const std::string tsc = SDK_DIR + "/node_modules/.bin/tsc";
  const std::string sdk = SDK_DIR + "/node_modules/@anthropic-ai/sdk";
  if (!has_node() || !exists(tsc) || !exists(sdk))
    GTEST_SKIP() << "node or the SDK packages are missing (npm ci in "
                 << SDK_DIR << ")";

  std::string source = "import type Anthropic from '" + sdk + "';\n";
  int index = 0;
  for (const char *request_text : REQUESTS) {
    scoped_json request(request_text);
    ASSERT_NE(request.get(), nullptr) << request_text;
    sized_text body;
    request_error error;
    ASSERT_EQ(translate_chat(request.get(), find_provider("anthropic"), &body,
                             &error),
              outcome::ok)
        << error.text;
    source += "export const body_" + std::to_string(index++) +
              ": Anthropic.MessageCreateParams = " +
              std::string(body.data(), body.len) + ";\n";
  }

  temp_dir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir.path() + "/bodies.ts";
  ASSERT_TRUE(write_file_text(file, source));
  std::string output;
  EXPECT_EQ(run(tsc +
                    " --noEmit --strict --skipLibCheck --module commonjs "
                    "--moduleResolution node10 --target es2022 " +
                    file,
                &output),
            0)
      << output << "\n"
      << source;
}

}  // namespace
