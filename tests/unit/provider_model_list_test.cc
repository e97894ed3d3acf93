// A provider's model-list answer normalised into {"models":[...]}, page by
// page for a paged row, or the error object for a failed answer.
#include "reply/provider_model_list.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "providers/providers.h"
#include "reply/model_list.h"
#include "request/model_list_url.h"
#include "scoped_text.h"

namespace {

}  // namespace

// ---------------------------------------------------------------------------
// Lists read with the answer's status, page by page.

namespace {

std::string reply_of(const provider_entry *row, long status,
                     const std::string &answer)
{
  size_t len = 0;
  const scoped_text reply(
      model_list_reply(row, status, answer.data(), answer.size(), &len));
  return reply != nullptr ? std::string(reply.get(), len) : "(none)";
}

TEST(ModelListReplyTest, ListsAndFailures)
{
  struct reply_case {
    const char *name;
    const char *provider;
    long status;
    std::string answer;
    std::string reply;
  };
  const reply_case cases[] = {
      {"DataIds", "openai", 200,
       R"({"object":"list","data":[{"id":"gpt-x","object":"model","owned_by":"system"},{"id":7}]})",
       R"({"models":["gpt-x"]})"},
      // Together answers with a bare array; "name" stands in for "id".
      {"TopLevelArray", "together", 200,
       R"x([{"id":"Austism/chronos-hermes-13b","object":"model","created":1692896905,"type":"chat","display_name":"Chronos Hermes (13B)"},{"name":"only-name"},{"id":5},"x",null])x",
       R"({"models":["Austism\/chronos-hermes-13b","only-name"]})"},
      {"OllamaNames", "ollama", 200,
       R"({"models":[{"name":"llama3:latest","model":"llama3:latest","size":1}]})",
       R"({"models":["llama3:latest"]})"},
      {"SuccessWithoutAListIsEmpty", "openai", 200, R"({"object":"list"})",
       R"({"models":[]})"},
      // Failures say so instead of passing for an empty list.
      {"Unauthorized", "openai", 401,
       R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error","code":"invalid_api_key"}})",
       R"({ "error": "Provider error: HTTP 401: Incorrect API key provided", "status": 401 })"},
      {"MistralUnauthorized", "mistral", 401, R"({"detail":"Unauthorized"})",
       R"({ "error": "Provider error: HTTP 401: Unauthorized", "status": 401 })"},
      {"NotFoundPage", "groq", 404,
       "<html><head><title>404</title></head><body>Not Found</body></html>",
       R"({ "error": "Provider error: HTTP 404: 404 Not Found", "status": 404 })"},
      {"SuccessNotJson", "mlx", 200, "<html>oops</html>",
       R"({ "error": "Provider error: HTTP 200: oops" })"},
      {"SuccessEmpty", "mlx", 200, "",
       R"({ "error": "Provider error: HTTP 200" })"},
      {"ErrorStatusWithAList", "openai", 500, R"({"data":[{"id":"a"}]})",
       R"({ "error": "Provider error: HTTP 500: {\"data\":[{\"id\":\"a\"}]}", "status": 500 })"},
  };
  for (const reply_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reply_of(find_provider(c.provider), c.status, c.answer), c.reply);
  }
}

TEST(ModelListPagingTest, FirstPageUrl)
{
  const struct {
    const char *provider;
    const char *url;  // null: none
  } cases[] = {
      {"openai", "https://api.openai.com/v1/models"},
      {"anthropic", "https://api.anthropic.com/v1/models?limit=1000"},
      {"velto", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.provider);
    const scoped_text url(model_list_first_url(find_provider(c.provider)));
    if (c.url == nullptr) {
      EXPECT_EQ(url, nullptr);
    } else {
      ASSERT_NE(url, nullptr);
      EXPECT_STREQ(url.get(), c.url);
    }
  }
}

// What the lifecycle does with the pure steps: read a page, merge its names,
// ask for the next page after the last model it names. Pages are scripted by
// URL; returns the URLs asked for and the reply.
struct paged_run {
  std::vector<std::string> urls;
  std::string reply;
};

paged_run run_pages(const provider_entry *row,
                    const std::map<std::string, std::string> &pages)
{
  paged_run run;
  json_ptr names(json_object_new_array());
  owned_text url(model_list_first_url(row));
  for (int read = 1; url != nullptr; read++) {
    run.urls.emplace_back(url.get());
    const auto page_answer = pages.find(url.get());
    const std::string answer =
        page_answer != pages.end() ? page_answer->second : "";
    const long status = page_answer != pages.end() ? 200 : 404;
    model_list_page page;
    EXPECT_EQ(
        read_model_list_page(row, status, answer.data(), answer.size(), &page),
        outcome::ok);
    if (page.error_reply) {
      run.reply.assign(page.error_reply.data(), page.error_reply.len);
      return run;
    }
    EXPECT_TRUE(append_model_names(names.get(), page.names.get()));
    json_object *after = page.more_after.get();
    if (after == nullptr ||
        model_list_next_url(
            row, read, json_object_get_string(after),
            static_cast<size_t>(json_object_get_string_len(after)),
            &url) != outcome::ok)
      url.reset();
  }
  size_t len = 0;
  const scoped_text reply(model_list_reply_text(names.get(), &len));
  run.reply.assign(reply.get(), len);
  return run;
}

const std::string MODELS = "https://api.anthropic.com/v1/models";

TEST(ModelListPagingTest, PagesFollowedAndMerged)
{
  // Three pages; the last id of the second needs escaping in the query.
  const std::map<std::string, std::string> pages = {
      {MODELS + "?limit=1000",
       R"({"data":[{"type":"model","id":"claude-a","display_name":"A","created_at":"2025-02-19T00:00:00Z"}],"has_more":true,"first_id":"claude-a","last_id":"claude-a"})"},
      {MODELS + "?limit=1000&after_id=claude-a",
       R"({"data":[{"type":"model","id":"claude-b"},{"type":"model","id":"c d/e"}],"has_more":true,"first_id":"claude-b","last_id":"c d/e"})"},
      {MODELS + "?limit=1000&after_id=c%20d%2Fe",
       R"({"data":[{"type":"model","id":"claude-c"}],"has_more":false,"first_id":"claude-c","last_id":"claude-c"})"},
  };
  const paged_run run = run_pages(find_provider("anthropic"), pages);
  EXPECT_EQ(run.urls.size(), 3u);
  EXPECT_EQ(run.reply,
            R"({"models":["claude-a","claude-b","c d\/e","claude-c"]})");
}

TEST(ModelListPagingTest, StopsWhereItMust)
{
  struct stop_case {
    const char *name;
    const char *provider;
    const char *answer;  // every page
    size_t pages;
    std::string reply;
  };
  const stop_case cases[] = {
      // A provider that always has more is read for ten pages, no more.
      {"AtMostTenPages", "anthropic",
       R"({"data":[{"id":"m"}],"has_more":true,"last_id":"m"})", 10,
       R"({"models":["m","m","m","m","m","m","m","m","m","m"]})"},
      {"HasMoreNotTrue", "anthropic",
       R"({"data":[{"id":"m"}],"has_more":"yes","last_id":"m"})", 1,
       R"({"models":["m"]})"},
      {"NoLastId", "anthropic", R"({"data":[],"has_more":true,"last_id":null})",
       1, R"({"models":[]})"},
      // Paging is the row's, not the answer's.
      {"RowNotPaged", "openai",
       R"({"data":[{"id":"m"}],"has_more":true,"last_id":"m"})", 1,
       R"({"models":["m"]})"},
  };
  for (const stop_case &c : cases) {
    SCOPED_TRACE(c.name);
    const provider_entry *row = find_provider(c.provider);
    std::map<std::string, std::string> pages;
    scoped_text first(model_list_first_url(row));
    pages[first.get()] = c.answer;
    pages[std::string(first.get()) +
          (row->paging == model_list_paging::single ? "" : "&after_id=m")] =
        c.answer;
    const paged_run run = run_pages(row, pages);
    EXPECT_EQ(run.urls.size(), c.pages);
    EXPECT_EQ(run.reply, c.reply);
  }
}

// A failed page fails the whole list: the client gets the error, not half
// a list.
TEST(ModelListPagingTest, FailedPageGivesTheError)
{
  const std::map<std::string, std::string> pages = {
      {MODELS + "?limit=1000",
       R"({"data":[{"id":"claude-a"}],"has_more":true,"last_id":"claude-a"})"},
  };
  const paged_run run = run_pages(find_provider("anthropic"), pages);
  EXPECT_EQ(run.urls.size(), 2u);
  EXPECT_EQ(run.reply,
            R"({ "error": "Provider error: HTTP 404", "status": 404 })");
}

}  // namespace
