// The answer cache on the real daemon: a chat that asks for it is answered
// the second time without a provider call, with "cached": true; any change
// to what goes to the provider, another user, age, the byte bound and an
// error answer each mean a provider call. After each case a chat that does
// not use the cache, to the same row and to another, is served.
#include <grp.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/fake_provider_suite.h"
#include "support/http_client.h"
#include "support/replies.h"
#include "support/run_as_nobody.h"
#include "support/temp_dir.h"

namespace {

constexpr const char *OPENAI_PATH = "/v1/chat/completions";
constexpr const char *GROQ_PATH = "/openai/v1/chat/completions";

constexpr const char *ANSWER =
    R"({"choices":[{"message":{"content":"ok"}}],)"
    R"("usage":{"prompt_tokens":3,"completion_tokens":1}})";
constexpr const char *REPLY =
    R"({"content":"ok","usage":{"input_tokens":3,"output_tokens":1}})";
constexpr const char *CACHED_REPLY =
    R"({"content":"ok","usage":{"input_tokens":3,"output_tokens":1},"cached":true})";

// A chat to openai that asks for the cache, its message's content given.
std::string cached_chat(const std::string &content = "hi",
                        const std::string &more = "")
{
  return R"({"provider":"openai","token":"sk-c","model":"gpt-4o","cache":true,)" +
         more + R"("messages":[{"role":"user","content":")" + content +
         R"("}]})";
}

// Chats that never use the cache.
constexpr const char *PLAIN_OPENAI_CHAT =
    R"({"provider":"openai","token":"sk-c","model":"gpt-4o",)"
    R"("messages":[{"role":"user","content":"hi"}]})";
constexpr const char *PLAIN_GROQ_CHAT =
    R"({"provider":"groq","token":"sk-g","model":"k","messages":[]})";

fake_answer whole(const std::string &body, int status = 200)
{
  fake_answer answer;
  answer.status = status;
  answer.body = body;
  return answer;
}

fake_answer stream_of(std::vector<std::string> pieces)
{
  fake_answer answer;
  for (std::string &piece : pieces) answer.chunks.push_back({std::move(piece)});
  return answer;
}

class AnswerCacheTest : public fake_provider_suite {
 protected:
  void SetUp() override
  {
    fake_provider_suite::SetUp();
    ASSERT_TRUE(fake_->script("POST", OPENAI_PATH, whole(ANSWER)));
    ASSERT_TRUE(fake_->script("POST", GROQ_PATH, whole(ANSWER)));
  }

  static std::unique_ptr<daemon_process> start_with(
      std::vector<std::pair<std::string, std::string>> env,
      std::vector<std::string> args = {"-d"})
  {
    daemon_config config;
    config.args = std::move(args);
    config.env = std::move(env);
    return start_daemon(std::move(config));
  }

  static size_t calls() { return fake_->requests().size(); }

  // A chat that does not use the cache goes to its provider and is
  // answered, on the row of the case and on another.
  static void expect_plain_chats_served(const daemon_process &daemon)
  {
    ASSERT_TRUE(fake_->script("POST", OPENAI_PATH, whole(ANSWER)));
    const size_t before = calls();
    EXPECT_EQ(send_request(daemon, PLAIN_OPENAI_CHAT).reply, REPLY);
    EXPECT_EQ(send_request(daemon, PLAIN_GROQ_CHAT).reply, REPLY);
    EXPECT_EQ(calls(), before + 2);
  }

  // Sends request and tells whether its reply came from the provider
  // (REPLY, with a call) or from the cache (CACHED_REPLY, without one).
  static void expect_reply(const daemon_process &daemon,
                           const std::string &request, bool from_cache)
  {
    const size_t before = calls();
    EXPECT_EQ(send_request(daemon, request).reply,
              from_cache ? CACHED_REPLY : REPLY)
        << request;
    EXPECT_EQ(calls(), before + (from_cache ? 0 : 1)) << request;
  }

  static frames streamed(const daemon_process &daemon,
                         const std::string &request)
  {
    const int fd = connect_to_daemon(daemon.socket_path());
    EXPECT_GE(fd, 0);
    if (fd < 0) return {};
    EXPECT_TRUE(write_all(fd, encode_request_frame(request)));
    frames got = read_frames(fd);
    close(fd);
    return got;
  }
};

TEST_F(AnswerCacheTest, AHitAnswersWithoutAProviderCall)
{
  auto daemon = start_with({}, {"-d", "-g"});
  ASSERT_NE(daemon, nullptr);
  expect_reply(*daemon, cached_chat(), false);
  expect_reply(*daemon, cached_chat(), true);
  // Members in another order, other white space and another credential:
  // the same chat.
  expect_reply(*daemon,
               R"({ "messages" : [ { "content" : "hi", "role" : "user" } ],)"
               R"( "cache" : true, "model" : "gpt-4o", "token" : "sk-other",)"
               R"( "provider" : "openai" })",
               true);
  // The cache stays out of what the provider is sent.
  EXPECT_EQ(fake_->requests()[0].body.find("cache"), std::string::npos)
      << fake_->requests()[0].body;
  // Not asked for, or refused, it is not used.
  expect_reply(*daemon, PLAIN_OPENAI_CHAT, false);
  expect_reply(*daemon,
               R"({"provider":"openai","token":"sk-c","model":"gpt-4o",)"
               R"("cache":false,"messages":[{"role":"user","content":"hi"}]})",
               false);

  bool recorded = false;
  for (const std::string &line : audit_record_lines(daemon->stderr_text()))
    recorded =
        recorded || line.find(R"("outcome": "cache_hit")") != std::string::npos;
  EXPECT_TRUE(recorded) << daemon->stderr_text();
  // The hits are requests and cache hits in the ledger, with no tokens.
  const std::string usage =
      send_request(*daemon, R"({"usage":true,"by":"row"})").reply;
  EXPECT_NE(usage.find(R"({"row":"openai","requests":5,"errors":0,)"
                       R"("limited":0,"cache_hits":2,"input_tokens":9,)"),
            std::string::npos)
      << usage;
  expect_plain_chats_served(*daemon);
}

TEST_F(AnswerCacheTest, ACacheThatIsNoTrueOrFalseIsARequestError)
{
  auto daemon = start_with({});
  ASSERT_NE(daemon, nullptr);
  for (const char *value : {R"("yes")", "1", "null"}) {
    std::string chat = cached_chat();
    chat.replace(chat.find("true"), 4, value);
    EXPECT_EQ(send_request(*daemon, chat).reply,
              R"({"content":"Request Error: cache must be true or false",)"
              R"("status":400})")
        << chat;
  }
  EXPECT_EQ(calls(), 0u);
  expect_plain_chats_served(*daemon);
}

TEST_F(AnswerCacheTest, AnyChangeToWhatTheProviderGetsIsAMiss)
{
  auto daemon = start_with({});
  ASSERT_NE(daemon, nullptr);
  expect_reply(*daemon, cached_chat(), false);
  // Each differs from every chat before it in one thing.
  const std::string changed[] = {
      cached_chat("hi!"),
      cached_chat("Hi"),
      cached_chat("hi", R"("temperature":0,)"),
      cached_chat("hi", R"("max_tokens":10,)"),
      // A number as written: the provider may read 10.0 otherwise.
      cached_chat("hi", R"("max_tokens":10.0,)"),
      cached_chat("hi", R"("user":"a",)"),
      cached_chat("hi", R"("tools":[],)"),
      R"({"provider":"openai","token":"sk-c","model":"gpt-4o-mini","cache":true,)"
      R"("messages":[{"role":"user","content":"hi"}]})",
      R"({"provider":"openai","token":"sk-c","model":"gpt-4o","cache":true,)"
      R"("messages":[{"role":"system","content":"hi"}]})",
      // Another row, the same body.
      R"({"provider":"groq","token":"sk-c","model":"gpt-4o","cache":true,)"
      R"("messages":[{"role":"user","content":"hi"}]})",
  };
  for (const std::string &chat : changed) {
    expect_reply(*daemon, chat, false);
    expect_reply(*daemon, chat, true);
  }
  expect_reply(*daemon, cached_chat(), true);
  expect_plain_chats_served(*daemon);
}

// The daemon runs as nobody, so that both root (this test) and nobody may
// use it: the same chat of the other user is the other user's own.
TEST_F(AnswerCacheTest, AnotherUserDoesNotGetTheAnswer)
{
  if (geteuid() != 0) GTEST_SKIP() << "changing to another uid needs root";
  temp_dir home;
  const std::string ca = home.path() + "/ca.pem";
  ASSERT_TRUE(write_file_text(ca, read_file_text(fake_provider::ca_file())));
  ASSERT_EQ(chown(ca.c_str(), NOBODY_ID, NOBODY_ID), 0);
  ASSERT_EQ(chown(home.path().c_str(), NOBODY_ID, NOBODY_ID), 0);
  daemon_config config;
  config.env = {{"HOME", home.path()}, {"SSL_CERT_FILE", ca}};
  config.child_setup = [] {
    return setgroups(0, nullptr) == 0 && setgid(NOBODY_ID) == 0 &&
           setuid(NOBODY_ID) == 0;
  };
  auto daemon = start_daemon(std::move(config));
  ASSERT_NE(daemon, nullptr);

  // What nobody's chat got: 0 the provider's answer, 1 the cached one.
  const auto nobody_asks = [&daemon] {
    return run_as_nobody([&daemon] {
      const int fd = connect_to_daemon(daemon->socket_path());
      std::string reply;
      if (fd < 0 || !write_all(fd, encode_request_frame(cached_chat())) ||
          read_reply_frame(fd, &reply, TEST_TIMEOUT_MS) != read_result::ok)
        return 2;
      return reply == REPLY ? 0 : reply == CACHED_REPLY ? 1 : 3;
    });
  };
  expect_reply(*daemon, cached_chat(), false);
  EXPECT_EQ(nobody_asks(), 0);
  EXPECT_EQ(calls(), 2u);
  EXPECT_EQ(nobody_asks(), 1);
  expect_reply(*daemon, cached_chat(), true);
  EXPECT_EQ(calls(), 2u);
  expect_plain_chats_served(*daemon);
}

TEST_F(AnswerCacheTest, AnAnswerOlderThanTheTtlIsAMiss)
{
  auto daemon = start_with({{"VELTOD_CACHE_TTL", "1"}});
  ASSERT_NE(daemon, nullptr);
  expect_reply(*daemon, cached_chat(), false);
  expect_reply(*daemon, cached_chat(), true);
  usleep(1100 * 1000);
  expect_reply(*daemon, cached_chat(), false);
  expect_reply(*daemon, cached_chat(), true);
  expect_plain_chats_served(*daemon);
}

TEST_F(AnswerCacheTest, TheByteBoundForgetsTheLeastRecentlyUsed)
{
  // Answers of about 1 KiB, and room for two of them.
  const std::string text(1000, 'x');
  const std::string answer =
      R"({"choices":[{"message":{"content":")" + text + R"("}}]})";
  const std::string reply = content_reply(text);
  const std::string cached_reply =
      reply.substr(0, reply.size() - 1) + R"(,"cached":true})";
  ASSERT_TRUE(fake_->script("POST", OPENAI_PATH, whole(answer)));
  auto daemon = start_with({{"VELTOD_CACHE_BYTES", "2500"}});
  ASSERT_NE(daemon, nullptr);
  const auto ask = [&](const char *content, bool from_cache) {
    const size_t before = calls();
    EXPECT_EQ(send_request(*daemon, cached_chat(content)).reply,
              from_cache ? cached_reply : reply)
        << content;
    EXPECT_EQ(calls(), before + (from_cache ? 0 : 1)) << content;
  };
  ask("a", false);
  ask("b", false);
  ask("a", true);   // a is now used later than b
  ask("c", false);  // no room for three: b goes
  ask("a", true);
  ask("b", false);  // and now c goes
  ask("a", true);
  ask("c", false);
  expect_plain_chats_served(*daemon);
}

TEST_F(AnswerCacheTest, AnErrorOrACutAnswerIsNeverKept)
{
  auto daemon = start_with({});
  ASSERT_NE(daemon, nullptr);
  const std::string good_stream[] = {
      event(
          R"({"choices":[{"delta":{"content":"ok"},"finish_reason":"stop"}]})"),
      event("[DONE]")};
  const struct {
    const char *name;
    fake_answer failure;
    bool is_stream;
  } cases[] = {
      {"an error status", whole(R"({"error":{"message":"bad request"}})", 400),
       false},
      {"an error in a 2xx answer",
       whole(R"({"error":{"message":"overloaded"}})"), false},
      {"a stream cut short",
       stream_of({event(R"({"choices":[{"delta":{"content":"o"}}]})")}), true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chat =
        cached_chat(c.name, c.is_stream ? R"("stream":true,)" : "");
    ASSERT_TRUE(fake_->script("POST", OPENAI_PATH, c.failure));
    const size_t before = calls();
    const frames failed = streamed(*daemon, chat);
    ASSERT_FALSE(failed.payloads.empty());
    EXPECT_EQ(failed.payloads.back().find("\"cached\""), std::string::npos);
    // The same chat goes to the provider again, and its answer is kept.
    ASSERT_TRUE(fake_->script("POST", OPENAI_PATH,
                              c.is_stream
                                  ? stream_of({good_stream[0], good_stream[1]})
                                  : whole(ANSWER)));
    const frames answered = streamed(*daemon, chat);
    const frames hit = streamed(*daemon, chat);
    EXPECT_EQ(calls(), before + 2);
    ASSERT_FALSE(answered.payloads.empty());
    ASSERT_FALSE(hit.payloads.empty());
    EXPECT_EQ(answered.payloads.back().find("\"cached\""), std::string::npos);
    EXPECT_NE(hit.payloads.back().find(R"(,"cached":true})"), std::string::npos)
        << hit.payloads.back();
  }
  expect_plain_chats_served(*daemon);
}

TEST_F(AnswerCacheTest, AStreamFromTheCacheArrivesAsDeltaFrames)
{
  // Long enough for several replayed deltas, with characters of two and
  // four bytes that no delta may split.
  std::string text;
  for (int i = 0; i < 400; i++) text += "ab\xc3\xa9\xf0\x9f\x98\x80 ";
  const std::string half = text.substr(0, 9 * 133);
  ASSERT_TRUE(fake_->script(
      "POST", OPENAI_PATH,
      stream_of(
          {event(R"({"choices":[{"delta":{"content":")" + half + R"("}}]})"),
           event(R"({"choices":[{"delta":{"content":")" +
                 text.substr(half.size()) + R"("},"finish_reason":"stop"}]})"),
           event("[DONE]")})));
  auto daemon = start_with({});
  ASSERT_NE(daemon, nullptr);
  const std::string chat = cached_chat("tell", R"("stream":true,)");
  const frames first = streamed(*daemon, chat);
  ASSERT_EQ(first.payloads.size(), 3u);
  const std::string final_reply = first.payloads.back();
  EXPECT_EQ(final_reply,
            R"({"content":")" + text + R"(","finish_reason":"stop"})");

  const frames replayed = streamed(*daemon, chat);
  EXPECT_EQ(calls(), 1u);
  ASSERT_GE(replayed.payloads.size(), 4u);
  std::string joined;
  for (size_t i = 0; i + 1 < replayed.payloads.size(); i++) {
    json_object *frame = json_tokener_parse(replayed.payloads[i].c_str());
    json_object *delta = nullptr;
    const bool is_delta = json_object_object_get_ex(frame, "delta", &delta);
    EXPECT_TRUE(is_delta) << replayed.payloads[i];
    if (is_delta) joined += json_object_get_string(delta);
    json_object_put(frame);
  }
  EXPECT_EQ(joined, text);
  EXPECT_EQ(
      replayed.payloads.back(),
      final_reply.substr(0, final_reply.size() - 1) + R"(,"cached":true})");
  // Without "stream" it is another chat.
  EXPECT_EQ(send_request(*daemon, cached_chat("tell")).reply.find("cached"),
            std::string::npos);
  expect_plain_chats_served(*daemon);
}

TEST_F(AnswerCacheTest, TheSettingCachesChatsOfTemperatureZero)
{
  auto daemon = start_with({{"VELTOD_CACHE", "on"}});
  ASSERT_NE(daemon, nullptr);
  const struct {
    const char *members;
    bool is_cached;
  } cases[] = {
      {R"("temperature":0,)", true},
      {R"("temperature":0.0,)", true},
      {R"("temperature":0.7,)", false},
      {"", false},  // the provider's default temperature
      {R"("temperature":0,"cache":false,)", false},
      {R"("temperature":0.7,"cache":true,)", true},
  };
  for (const auto &c : cases) {
    const std::string chat =
        std::string(
            R"({"provider":"openai","token":"sk-c","model":"gpt-4o",)") +
        c.members + R"("messages":[{"role":"user","content":"hi"}]})";
    expect_reply(*daemon, chat, false);
    expect_reply(*daemon, chat, c.is_cached);
  }
  expect_plain_chats_served(*daemon);
}

TEST_F(AnswerCacheTest, EachHttpDoorAsksInItsHeaders)
{
  auto daemon = start_with({});
  ASSERT_NE(daemon, nullptr);
  const struct {
    const char *path;
    const char *body;
    const char *fields;  // the door's own, the credential among them
    const char *text;    // what the answer holds, in the door's form
  } doors[] = {
      {"/v1/chat/completions",
       R"({"model":"openai/gpt-4o","messages":[{"role":"user","content":"hi"}]})",
       "Authorization: Bearer sk-c\r\n", R"("content":"ok")"},
      {"/v1/messages",
       R"({"model":"openai/gpt-4o","max_tokens":64,)"
       R"("messages":[{"role":"user","content":"hi"}]})",
       "anthropic-version: 2023-06-01\r\nx-api-key: sk-c\r\n",
       R"("text":"ok")"},
  };
  for (const auto &door : doors) {
    SCOPED_TRACE(door.path);
    // Whether the answer to a request with fields came from the cache, by
    // its header and the provider calls.
    const auto ask = [&](const std::string &body, const std::string &fields,
                         bool from_cache) {
      SCOPED_TRACE(fields);
      const size_t before = calls();
      http_connection conn;
      ASSERT_TRUE(conn.open_unix(daemon->socket_path()));
      ASSERT_TRUE(conn.send(http_post(door.path, body, door.fields + fields)));
      http_response response;
      ASSERT_TRUE(conn.read_response(&response));
      EXPECT_EQ(response.status, 200) << response.body;
      EXPECT_NE(response.body.find(door.text), std::string::npos)
          << response.body;
      const std::string *hit = response.header("x-velto-cache");
      EXPECT_EQ(hit != nullptr ? *hit : "", from_cache ? "hit" : "");
      EXPECT_EQ(calls(), before + (from_cache ? 0 : 1));
    };
    ask(door.body, "", false);
    ask(door.body, "X-Velto-Cache: on\r\n", false);
    ask(door.body, "X-Velto-Cache: on\r\n", true);
    ask(door.body, "Cache-Control: max-age=60\r\n", true);
    // Fresh answers: not kept, not asked for, then fetched anew and kept.
    ask(door.body, "X-Velto-Cache: on\r\nCache-Control: no-store\r\n", false);
    ask(door.body, "", false);
    ask(door.body, "Cache-Control: max-age=0\r\n", false);
    ask(door.body, "X-Velto-Cache: on\r\n", true);
  }
  // On one kept-alive connection, a hit leaves nothing of itself to the
  // request after it.
  {
    http_connection kept;
    ASSERT_TRUE(kept.open_unix(daemon->socket_path()));
    const size_t before = calls();
    http_response hit;
    ASSERT_TRUE(kept.send(
        http_post(doors[0].path, doors[0].body,
                  std::string(doors[0].fields) + "X-Velto-Cache: on\r\n")));
    ASSERT_TRUE(kept.read_response(&hit));
    ASSERT_NE(hit.header("x-velto-cache"), nullptr);
    http_response next;
    ASSERT_TRUE(
        kept.send(http_post(doors[0].path, doors[0].body, doors[0].fields)));
    ASSERT_TRUE(kept.read_response(&next));
    EXPECT_EQ(next.status, 200) << next.body;
    EXPECT_EQ(next.header("x-velto-cache"), nullptr);
    EXPECT_EQ(calls(), before + 1);
  }
  // A "cache" in a chat-completions body is the provider's business no more
  // than the framed key is: the door's requests ask in their headers alone.
  const std::string with_member =
      R"({"model":"openai/gpt-4o","cache":true,)"
      R"("messages":[{"role":"user","content":"hi"}]})";
  const size_t before = calls();
  http_connection conn;
  ASSERT_TRUE(conn.open_unix(daemon->socket_path()));
  ASSERT_TRUE(conn.send(
      http_post("/v1/chat/completions", with_member, doors[0].fields)));
  http_response response;
  ASSERT_TRUE(conn.read_response(&response));
  EXPECT_EQ(response.header("x-velto-cache"), nullptr);
  EXPECT_EQ(calls(), before + 1);
  EXPECT_EQ(fake_->requests().back().body.find("cache"), std::string::npos);
  expect_plain_chats_served(*daemon);
}

}  // namespace
