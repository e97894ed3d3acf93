// Which row a messages request on the door goes to, and what it is sent:
// a row of the messages form takes the body as it came, any other the chat
// form.
#include "http/messages_request.h"

#include <gtest/gtest.h>

#include <string>

#include "common/body_text.h"
#include "providers/providers.h"

namespace {

TEST(MessagesRequestTest, ModelChoosesTheRowAndWhatItIsSent)
{
  const provider_entry *openai = find_provider("openai");
  const struct {
    const char *body;
    const provider_entry *default_row;
    const char *row;
    const char *model_id;
    // The body relayed as it is sent, or the chat form's model and row.
    const char *relayed;
  } cases[] = {
      // As it came: digits, unknown members and cache_control kept.
      {R"({"model":"claude-x","max_tokens":1.0e3,"new":[],"system":[{"type":"text","text":"s","cache_control":{"type":"ephemeral"}}],"messages":[]})",
       nullptr, "anthropic", "anthropic/claude-x",
       R"({"model":"claude-x","max_tokens":1.0e3,"new":[],"system":[{"type":"text","text":"s","cache_control":{"type":"ephemeral"}}],"messages":[]})"},
      // The row's name leaves the model; the rest keeps its digits.
      {R"({"model":"anthropic/claude-x","max_tokens":1.0e3,"messages":[]})",
       openai, "anthropic", "anthropic/claude-x",
       R"({"model":"claude-x","max_tokens":1.0e3,"messages":[]})"},
      {R"({"model":"anthropic/","messages":[]})", nullptr, "anthropic", nullptr,
       nullptr},
      // A bare model goes to the default row when one is set.
      {R"({"model":"gpt-4o","messages":[]})", openai, "openai", "openai/gpt-4o",
       nullptr},
      {R"({"model":"groq/llama","messages":[]})", nullptr, "groq", "groq/llama",
       nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body);
    messages_request read;
    request_error error;
    ASSERT_EQ(read_messages_request(c.body, c.default_row, true, &read, &error),
              outcome::ok)
        << error.text;
    ASSERT_NE(read.row, nullptr);
    EXPECT_STREQ(read.row->name, c.row);
    if (c.model_id != nullptr) {
      EXPECT_STREQ(read.model_id.get(), c.model_id);
    }
    EXPECT_EQ(read.is_relayed, read.request == nullptr);
    if (read.is_relayed) {
      if (c.relayed != nullptr) {
        EXPECT_EQ(std::string(read.body.data(), read.body.len), c.relayed);
      }
      continue;
    }
    sized_text chat;
    ASSERT_EQ(write_body_text(read.request.get(), &chat), outcome::ok);
    const std::string text(chat.data(), chat.len);
    EXPECT_NE(text.find(std::string(R"("provider":")") + c.row + "\""),
              std::string::npos)
        << text;
  }
}

}  // namespace
