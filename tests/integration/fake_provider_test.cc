// The fake provider itself, checked with a plain libcurl client: what the
// daemon's tests conclude from its records is only as good as these.
#include "support/fake_provider.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "support/daemon_process.h"
#include "support/fake_provider_suite.h"

namespace {

struct fetched {
  CURLcode result = CURLE_OK;
  long status = 0;
  long http_version = 0;
  std::string body;
};

size_t on_body(char *data, size_t size, size_t count, void *user)
{
  static_cast<std::string *>(user)->append(data, size * count);
  return size * count;
}

// Sets handle up for one request whose body goes to *body.
void configure(CURL *handle, const std::string &url, const char *post_body,
               bool http1, long timeout_ms, std::string *body)
{
  curl_easy_reset(handle);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_CAINFO, fake_provider::ca_file().c_str());
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION,
                   http1 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, body);
  if (post_body != nullptr)
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, post_body);
}

// One request with its own easy handle, or reusing handle's connection.
fetched fetch(CURL *handle, const std::string &url, const char *post_body,
              bool http1 = false, long timeout_ms = 5000)
{
  fetched out;
  configure(handle, url, post_body, http1, timeout_ms, &out.body);
  out.result = curl_easy_perform(handle);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &out.http_version);
  return out;
}

// A request run step by step through a multi handle, so that a test can look
// at what has arrived while the answer is still coming.
class stepped_fetch {
 public:
  stepped_fetch(CURL *handle, const std::string &url, bool http1)
      : handle_(handle), multi_(curl_multi_init())
  {
    configure(handle, url, "{}", http1, 10000, &body);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &headers);
    curl_multi_add_handle(multi_, handle);
  }
  ~stepped_fetch()
  {
    curl_multi_remove_handle(multi_, handle_);
    curl_multi_cleanup(multi_);
  }
  stepped_fetch(const stepped_fetch &) = delete;
  stepped_fetch &operator=(const stepped_fetch &) = delete;

  // Runs the transfer for at most timeout_ms: until the body is expected
  // (true), or the transfer ends (false unless the body is expected then).
  bool run_until_body(const std::string &expected, int timeout_ms)
  {
    const long long deadline = monotonic_ms() + timeout_ms;
    while (body != expected && !done && monotonic_ms() < deadline) step();
    return body == expected;
  }
  // Runs the transfer until it ends; false when timeout_ms pass first.
  bool run_to_end(int timeout_ms)
  {
    const long long deadline = monotonic_ms() + timeout_ms;
    while (!done && monotonic_ms() < deadline) step();
    return done;
  }

  std::string body;
  std::string headers;  // every header line, lower-cased
  CURLcode result = CURLE_OK;
  bool done = false;

 private:
  void step()
  {
    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg *message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      result = message->data.result;
      done = true;
    }
    for (char &c : headers) c = static_cast<char>(tolower(c));
    if (!done) curl_multi_poll(multi_, nullptr, 0, 20, nullptr);
  }

  CURL *handle_;
  CURLM *multi_;
};

class FakeProviderTest : public fake_provider_suite {
 protected:
  static void SetUpTestSuite()
  {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    fake_provider_suite::SetUpTestSuite();
  }
  static void TearDownTestSuite()
  {
    fake_provider_suite::TearDownTestSuite();
    curl_global_cleanup();
  }
  void SetUp() override
  {
    fake_provider_suite::SetUp();
    handle_ = curl_easy_init();
    ASSERT_NE(handle_, nullptr);
  }
  void TearDown() override { curl_easy_cleanup(handle_); }

  std::string https(const std::string &path) const
  {
    return "https://localhost:" + std::to_string(fake_->https_port()) + path;
  }

  CURL *handle_ = nullptr;
};

TEST_F(FakeProviderTest, AnswersAsScriptedAndRecordsWhatArrived)
{
  fake_answer answer;
  answer.status = 401;
  answer.headers = {{"X-First", "1"}, {"X-Second", "2"}};
  answer.body = std::string("bin\0ary\xff", 8);
  ASSERT_TRUE(fake_->script("POST", "/v1/chat", answer));

  const fetched h2 = fetch(handle_, https("/v1/chat"), "{\"a\":\"b\"}");
  const fetched h1 = fetch(handle_, https("/v1/chat"), "second", true);
  const fetched other = fetch(handle_, https("/unscripted"), nullptr);
  const fetched plain = fetch(
      handle_,
      "http://127.0.0.1:" + std::to_string(fake_->http_port()) + "/v1/chat",
      "third");
  for (const fetched *f : {&h2, &h1}) {
    EXPECT_EQ(f->result, CURLE_OK);
    EXPECT_EQ(f->status, 401);
    EXPECT_EQ(f->body, answer.body);
  }
  EXPECT_EQ(h2.http_version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(h1.http_version, CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(plain.body, answer.body);

  const std::vector<fake_request> seen = fake_->requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/chat");
  EXPECT_EQ(seen[0].http_version, "2.0");
  EXPECT_EQ(seen[0].body, "{\"a\":\"b\"}");
  EXPECT_TRUE(seen[0].tls);
  EXPECT_TRUE(seen[0].answered);
  ASSERT_GE(seen[0].headers.size(), 4u);
  EXPECT_EQ(seen[0].headers[0].first, ":method");
  EXPECT_EQ(seen[1].http_version, "1.1");
  EXPECT_EQ(seen[1].headers[0].first, "Host");
  ASSERT_NE(seen[1].header("content-type"), nullptr);
  EXPECT_EQ(*seen[1].header("CONTENT-TYPE"),
            "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].body, "");
  EXPECT_FALSE(seen[3].tls);
  EXPECT_EQ(seen[3].http_version, "1.1");
  EXPECT_EQ(seen[3].body, "third");
  // HTTP/1.1 cannot share the HTTP/2 connection; the later HTTP/2 request
  // reuses the first one.
  EXPECT_NE(seen[0].connection, seen[1].connection);
  EXPECT_EQ(seen[0].connection, seen[2].connection);
}

TEST_F(FakeProviderTest, EncodesEchoesAndDrops)
{
  const std::string text =
      "{\"content\":\"{{request_body}}\"} and some padding";
  for (const char *encoding : {"gzip", "deflate", "br", "zstd"}) {
    SCOPED_TRACE(encoding);
    fake_answer answer;
    answer.body = text;
    answer.echo = true;
    answer.encoding = encoding;
    ASSERT_TRUE(fake_->script("POST", "/echo", answer));
    const fetched f = fetch(handle_, https("/echo"), "say \"hi\"");
    EXPECT_EQ(f.result, CURLE_OK);
    EXPECT_EQ(f.body, "{\"content\":\"say \\\"hi\\\"\"} and some padding");
  }

  fake_answer dropped;
  dropped.body = "0123456789";
  dropped.drop_after = 4;
  ASSERT_TRUE(fake_->script("GET", "/drop", dropped));
  for (const bool http1 : {false, true}) {
    const fetched f = fetch(handle_, https("/drop"), nullptr, http1);
    EXPECT_NE(f.result, CURLE_OK);
    EXPECT_EQ(f.body, "0123");
  }
}

TEST_F(FakeProviderTest, NeverAnsweredRequestIsSeenAbortedWhenClientGivesUp)
{
  fake_answer never;
  never.never = true;
  ASSERT_TRUE(fake_->script("GET", "/never", never));
  fake_answer slow;
  slow.delay_ms = 300;
  slow.body = "late";
  ASSERT_TRUE(fake_->script("GET", "/slow", slow));

  const fetched gave_up = fetch(handle_, https("/never"), nullptr, false, 300);
  EXPECT_EQ(gave_up.result, CURLE_OPERATION_TIMEDOUT);
  const fetched late = fetch(handle_, https("/slow"), nullptr);
  EXPECT_EQ(late.body, "late");

  const std::vector<fake_request> seen = fake_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].aborted);
  EXPECT_FALSE(seen[0].answered);
  EXPECT_TRUE(seen[1].answered);
  EXPECT_FALSE(seen[1].aborted);
}

// An answer in pieces reaches the client piece by piece: what came before a
// held piece is there while the fake still holds the rest.
TEST_F(FakeProviderTest, SendsAnswerInPiecesAndHoldsTheRest)
{
  fake_answer answer;
  answer.chunks = {
      {"data: one\n\n"}, {"data: two\n\n", 50}, {"data: [DONE]\n\n", 0, true}};
  ASSERT_TRUE(fake_->script("POST", "/stream", answer));
  for (const bool http1 : {false, true}) {
    SCOPED_TRACE(http1 ? "HTTP/1.1" : "HTTP/2");
    stepped_fetch f(handle_, https("/stream"), http1);
    ASSERT_TRUE(f.run_until_body("data: one\n\ndata: two\n\n", 5000)) << f.body;
    ASSERT_TRUE(fake_->wait_for_held(1, 5000));
    EXPECT_FALSE(
        f.run_until_body("data: one\n\ndata: two\n\ndata: [DONE]\n\n", 200));
    EXPECT_FALSE(f.done);
    ASSERT_TRUE(fake_->release());
    ASSERT_TRUE(f.run_to_end(5000));
    EXPECT_EQ(f.result, CURLE_OK);
    EXPECT_EQ(f.body, "data: one\n\ndata: two\n\ndata: [DONE]\n\n");
    EXPECT_NE(f.headers.find("content-type: text/event-stream"),
              std::string::npos);
    EXPECT_EQ(f.headers.find("content-length"), std::string::npos);
    if (http1) {
      EXPECT_NE(f.headers.find("transfer-encoding: chunked"),
                std::string::npos);
    }
  }
  const std::vector<fake_request> seen = fake_->requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const fake_request &request : seen) {
    EXPECT_TRUE(request.answered);
    EXPECT_EQ(request.chunks_sent, 3);
  }
}

// A release given before the piece reaches its hold lets it go at once; a
// stream dropped after some pieces reaches the client as those pieces and a
// failed transfer.
TEST_F(FakeProviderTest, EarlyReleaseAndDroppedStream)
{
  fake_answer held;
  held.chunks = {{"a", 0, true}, {"b"}};
  ASSERT_TRUE(fake_->script("POST", "/held", held));
  ASSERT_TRUE(fake_->release());
  const fetched released = fetch(handle_, https("/held"), "{}");
  EXPECT_EQ(released.result, CURLE_OK);
  EXPECT_EQ(released.body, "ab");

  fake_answer dropped;
  dropped.chunks = {{"data: one\n\n"}, {"data: two\n\n", 20}};
  dropped.drop_after = 1;
  ASSERT_TRUE(fake_->script("POST", "/dropped", dropped));
  for (const bool http1 : {false, true}) {
    SCOPED_TRACE(http1 ? "HTTP/1.1" : "HTTP/2");
    const fetched f = fetch(handle_, https("/dropped"), "{}", http1);
    EXPECT_NE(f.result, CURLE_OK);
    EXPECT_EQ(f.body, "data: one\n\n");
  }
}

}  // namespace
