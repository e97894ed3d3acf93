// Transfer set-up: credential lines and the header lists rows keep, the
// usable-bundle test of the trust store, and the growth of the answer
// buffer.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/limits.h"
#include "lifecycle/answer_sink.h"
#include "lifecycle/header_lists.h"
#include "lifecycle/trust_store.h"
#include "providers/providers.h"
#include "support/run_as_nobody.h"
#include "support/temp_dir.h"

namespace {

const provider_entry BEARER_ROW = {.name = "openai",
                                   .chat_url = "https://a.test/chat",
                                   .models_url = "https://a.test/models",
                                   .default_model = "m",
                                   .dialect = chat_dialect::openai_chat,
                                   .credential = credential_style::bearer,
                                   .model_list = model_list_shape::data_ids,
                                   .fixed_header = nullptr};
const provider_entry API_KEY_ROW = {
    .name = "anthropic",
    .chat_url = "https://b.test/chat",
    .models_url = "https://b.test/models",
    .default_model = "m",
    .dialect = chat_dialect::anthropic_messages,
    .credential = credential_style::api_key,
    .model_list = model_list_shape::data_ids,
    .fixed_header = "anthropic-version: 2023-06-01"};

const provider_entry BEARER_WITH_FIXED_ROW = {
    .name = "fixed",
    .chat_url = "https://c.test/chat",
    .models_url = nullptr,
    .default_model = "m",
    .dialect = chat_dialect::openai_chat,
    .credential = credential_style::bearer,
    .model_list = model_list_shape::data_ids,
    .fixed_header = "x-fixed: 1"};

std::vector<std::string> lines_of(curl_slist *list)
{
  std::vector<std::string> lines;
  for (const curl_slist *item = list; item != nullptr; item = item->next)
    lines.emplace_back(item->data);
  curl_slist_free_all(list);
  return lines;
}

TEST(AuthHeadersTest, CredentialLinesPerRow)
{
  // Far beyond any fixed line buffer: a credential cut short is a wrong one.
  const std::string long_token(5000, 't');
  struct header_case {
    const char *name;
    const provider_entry *row;
    const char *token;
    std::vector<std::string> lines;
  };
  const header_case cases[] = {
      {"Bearer", &BEARER_ROW, "sk-1", {"Authorization: Bearer sk-1"}},
      {"ApiKey",
       &API_KEY_ROW,
       "k-2",
       {"x-api-key: k-2", "anthropic-version: 2023-06-01"}},
      {"LongBearerWhole",
       &BEARER_ROW,
       long_token.c_str(),
       {"Authorization: Bearer " + long_token}},
      {"LongApiKeyWhole",
       &API_KEY_ROW,
       long_token.c_str(),
       {"x-api-key: " + long_token, "anthropic-version: 2023-06-01"}},
      // The version line goes with every request of its row.
      {"EmptyTokenFixedLineStill",
       &API_KEY_ROW,
       "",
       {"anthropic-version: 2023-06-01"}},
      {"NoTokenFixedLineStill",
       &API_KEY_ROW,
       nullptr,
       {"anthropic-version: 2023-06-01"}},
      {"BearerRowFixedLine",
       &BEARER_WITH_FIXED_ROW,
       "sk-3",
       {"Authorization: Bearer sk-3", "x-fixed: 1"}},
      {"EmptyTokenNoFixedLine", &BEARER_ROW, "", {}},
      {"NoRow", nullptr, "sk-1", {}},
  };
  for (const header_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lines_of(build_auth_headers(c.row, c.token)), c.lines);
  }
}

// A plan for row carrying token (none when null).
request_plan plan_for(const provider_entry *row, const char *token)
{
  request_plan plan;
  plan.row = row;
  if (token != nullptr) {
    plan.token.text.reset(strdup(token));
    plan.token.len = strlen(token);
  }
  return plan;
}

// The list's line naming a credential, or "" when it has none.
std::string credential_line(const shared_headers *headers)
{
  for (const curl_slist *item = header_lines(headers); item != nullptr;
       item = item->next) {
    const std::string line = item->data;
    if (line.rfind("Authorization:", 0) == 0 ||
        line.rfind("x-api-key:", 0) == 0)
      return line;
  }
  return "";
}

// A row's list goes to the next request only when it carries the very same
// credential: one client's key must never reach the provider on another's
// request. A list the row stops keeping stays whole while a transfer holds
// it (the sanitizer build sees one freed too early, or never).
TEST(SharedHeadersTest, ListIsSharedOnlyForTheSameRowAndCredential)
{
  const provider_entry *openai = find_provider("openai");
  const provider_entry *mistral = find_provider("mistral");
  ASSERT_NE(openai, nullptr);
  ASSERT_NE(mistral, nullptr);
  struct take {
    const provider_entry *row;
    const char *token;
    int shares_with;  // the earlier take whose list it gets; -1: its own
    const char *credential;
  };
  const take takes[] = {
      {openai, "tok-a", -1, "Authorization: Bearer tok-a"},
      {openai, "tok-a", 0, "Authorization: Bearer tok-a"},
      {openai, "tok-b", -1, "Authorization: Bearer tok-b"},
      {openai, "tok-", -1, "Authorization: Bearer tok-"},
      {openai, "tok-ab", -1, "Authorization: Bearer tok-ab"},
      {openai, nullptr, -1, ""},
      {openai, nullptr, 5, ""},
      {mistral, "tok-ab", -1, "Authorization: Bearer tok-ab"},
      {openai, "tok-ab", -1, "Authorization: Bearer tok-ab"},
      {openai, "tok-ab", 8, "Authorization: Bearer tok-ab"},
  };
  std::vector<shared_headers_ptr> held;
  for (const take &t : takes) {
    SCOPED_TRACE(held.size());
    held.push_back(take_header_list(plan_for(t.row, t.token)));
    ASSERT_NE(held.back(), nullptr);
    EXPECT_EQ(credential_line(held.back().get()), t.credential);
    for (size_t i = 0; i + 1 < held.size(); i++)
      EXPECT_EQ(held[i].get() == held.back().get(),
                static_cast<int>(i) == t.shares_with)
          << "take " << i;
  }
  // Every list still carries its own credential, whichever replaced it.
  for (size_t i = 0; i < held.size(); i++)
    EXPECT_EQ(credential_line(held[i].get()), takes[i].credential) << i;
  held.clear();
  drop_header_lists();
}

class CaFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  std::string write_file(const std::string &name, const std::string &text)
  {
    std::ofstream(dir_.path() + "/" + name) << text;
    return dir_.path() + "/" + name;
  }

  std::string link_to(const std::string &name, const std::string &target)
  {
    EXPECT_EQ(symlink(target.c_str(), (dir_.path() + "/" + name).c_str()), 0);
    return dir_.path() + "/" + name;
  }

  temp_dir dir_;
};

TEST_F(CaFileTest, OnlyReadableNonEmptyRegularFilesCount)
{
  const std::string bundle =
      write_file("bundle.pem", "-----BEGIN CERTIFICATE-----\n");
  const std::string empty = write_file("empty.pem", "");
  ASSERT_EQ(mkdir((dir_.path() + "/subdir").c_str(), 0700), 0);
  struct file_case {
    const char *name;
    std::string path;
    bool usable;
  };
  const file_case cases[] = {
      {"Bundle", bundle, true},
      {"LinkToBundle", link_to("link.pem", bundle), true},
      {"Missing", dir_.path() + "/missing.pem", false},
      {"DanglingLink", link_to("dangling.pem", dir_.path() + "/missing.pem"),
       false},
      {"Empty", empty, false},
      {"Directory", dir_.path() + "/subdir", false},
      {"EmptyPath", "", false},
  };
  for (const file_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_usable_ca_file(c.path.c_str()), c.usable);
  }
}

// Root reads every file, so as root the check runs in a child that has
// become an unprivileged user (nobody's ids).
TEST_F(CaFileTest, UnreadableFileDoesNotCount)
{
  const std::string locked = write_file("locked.pem", "certificate\n");
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  if (geteuid() != 0) {
    EXPECT_FALSE(is_usable_ca_file(locked.c_str()));
    return;
  }
  // The directory must let the other user reach the file: only the file's
  // own mode may stand in the way.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  constexpr int USABLE = 1, UNUSABLE = 2;
  EXPECT_EQ(run_as_nobody([&] {
              return is_usable_ca_file(locked.c_str()) ? USABLE : UNUSABLE;
            }),
            UNUSABLE);
}

// The answer buffer grows as chunks arrive, across its first allocation and
// several growths at once; the body keeps every byte and stays a
// NUL-terminated string.
TEST(AnswerDataTest, BufferGrowsAndStaysTerminated)
{
  struct growth_case {
    const char *name;
    std::vector<size_t> chunks;
  };
  const growth_case cases[] = {
      {"SmallFirstChunk", {10}},
      {"FillsInitialWithNul", {4095}},
      {"NulNeedsMoreRoom", {4096}},
      {"LargeFirstChunk", {5000}},
      {"OneByteOverFullBuffer", {8191, 1}},
      {"SeveralDoublingsAtOnce", {10, 40000}},
  };
  for (const growth_case &c : cases) {
    SCOPED_TRACE(c.name);
    answer_sink sink;
    sink.limit = 1 << 20;
    std::string sent;
    for (size_t size : c.chunks) {
      std::string chunk(size, static_cast<char>('a' + sent.size() % 26));
      EXPECT_EQ(on_answer_data(chunk.data(), 1, size, &sink), size);
      sent += chunk;
    }
    ASSERT_EQ(sink.bytes.size(), sent.size());
    EXPECT_EQ(std::string(sink.bytes.data()), sent);  // stops at the NUL
    EXPECT_FALSE(sink.too_large);
  }
}

// The cap counts decoded bytes: the chunk that would pass it ends the
// transfer (0 taken), says why, and leaves what came before intact.
TEST(AnswerDataTest, ChunkPassingTheCapEndsTheTransfer)
{
  answer_sink sink;
  sink.limit = 10;
  std::string six(6, 'x');
  EXPECT_EQ(on_answer_data(six.data(), 1, 6, &sink), 6u);
  EXPECT_EQ(on_answer_data(six.data(), 1, 4, &sink), 4u);  // exactly the cap
  EXPECT_FALSE(sink.too_large);
  EXPECT_EQ(on_answer_data(six.data(), 1, 1, &sink), 0u);
  EXPECT_TRUE(sink.too_large);
  EXPECT_EQ(sink.bytes.size(), 10u);
  EXPECT_LE(sink.bytes.capacity(), 11u);  // never reserved past the cap
}

}  // namespace
