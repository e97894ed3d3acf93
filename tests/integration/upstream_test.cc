// Requests that go upstream, end to end: the real daemon, a client on its
// socket, and the fake provider as every provider. Each case gives the canned
// upstream answer, the request the provider must have seen, and the reply the
// client must get.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/closed_port.h"
#include "support/connect_proxy.h"
#include "support/daemon_process.h"
#include "support/fake_provider_suite.h"
#include "support/replies.h"
#include "support/temp_dir.h"

namespace {

// The name is in lower case because chosen_lines() lowers names before they are compared.
constexpr const char *CONTENT_TYPE = "content-type: application/json";

std::string lower(std::string text)
{
  // tolower() is undefined for negative values other than EOF, and a plain char may be negative,
  // hence the cast to unsigned char.
  for (char &c : text)
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// The header lines the daemon chose, as "name: value" with the name in lower
// case (HTTP/2 sends it so): everything but what libcurl and the transport
// add on their own. A user-agent line is the daemon's choice and shows here.
std::vector<std::string> chosen_lines(const fake_request &request)
{
  // The names starting with a colon are HTTP/2's own request fields. The last three belong to an
  // HTTP/1.1 connection, including the offer to move to HTTP/2.
  static const char *const TRANSPORT[] = {
      ":method",    ":path",   ":scheme",         ":authority",
      "host",       "accept",  "accept-encoding", "content-length",
      "connection", "upgrade", "http2-settings"};
  std::vector<std::string> lines;
  // Lines are kept in the order received and repeated ones stay, so comparing the result also pins
  // order and number. Values are not changed, only names.
  for (const auto &[name, value] : request.headers) {
    const std::string key = lower(name);
    if (std::find(std::begin(TRANSPORT), std::end(TRANSPORT), key) ==
        std::end(TRANSPORT))
      lines.push_back(key + ": " + value);
  }
  return lines;
}

// CPU time (user + system) a process has used, in clock ticks.
long cpu_ticks(pid_t pid)
{
  const std::vector<std::string> fields = proc_stat_fields(pid);
  // Index 12 is the highest one read, so at least 13 fields are needed. Too few, as when the
  // process is gone, gives -1.
  if (fields.size() < 13) return -1;
  // In /proc/PID/stat user time is field 14 and system time field 15, counted from 1. The vector
  // starts at field 3, the state, which puts them at indexes 11 and 12.
  return strtol(fields[11].c_str(), nullptr, 10) +
         strtol(fields[12].c_str(), nullptr, 10);
}

class UpstreamTest : public fake_provider_suite {
 protected:
  // A daemon whose every provider is the fake; changes override its
  // environment. Null (with a failure) when it does not start.
  static std::unique_ptr<daemon_process> start_daemon(
      const header_list &changes = {},
      const std::vector<std::string> &unset = {})
  {
    daemon_config config;
    config.env = changes;
    // Variables named here are removed instead of set, which lets a test shut out values inherited
    // from the environment it runs in.
    config.unset_env = unset;
    return fake_provider_suite::start_daemon(std::move(config));
  }

  // Scripts answer, sends request, and returns the client's outcome with the
  // single request the provider saw (a failure when it saw another number).
  static request_outcome exchange(const daemon_process &daemon,
                                  const char *method, const std::string &path,
                                  const fake_answer &answer,
                                  const std::string &request,
                                  fake_request *seen)
  {
    // The reset comes first so that requests from earlier cases do not count towards the single
    // one expected below.
    EXPECT_TRUE(fake_->reset());
    EXPECT_TRUE(fake_->script(method, path, answer));
    const request_outcome got = send_request(daemon, request);
    const std::vector<fake_request> all = fake_->requests();
    // A request sent twice would show here as 2, even if the client got the right reply.
    EXPECT_EQ(all.size(), 1u) << "requests seen by the provider";
    // When the provider saw nothing, *seen stays as the caller made it. Callers that do not look
    // at the request pass null.
    if (!all.empty() && seen != nullptr) *seen = all.front();
    return got;
  }

  // Sends an "openai" chat whose answer never comes and waits until the
  // provider holds it. Returns the client's descriptor, or -1 (with a
  // failure).
  static int send_to_silent_provider(const daemon_process &daemon)
  {
    // Marks the answer as one that is not sent, so the transfer stays open until the client, the
    // daemon or the test ends it.
    fake_answer never;
    never.never = true;
    if (!fake_->script("POST", "/v1/chat/completions", never)) {
      ADD_FAILURE() << "could not script the silent answer";
      return -1;
    }
    const int fd = connect_to_daemon(daemon.socket_path());
    // The steps are chained with &&, so nothing is written to a failed connection and nothing is
    // waited for after a failed write. The wait is for a count of one, so this has to be the first
    // request the fake sees.
    const bool sent =
        fd >= 0 &&
        write_all(fd, encode_request_frame(
                          R"({"provider":"openai","messages":[]})")) &&
        fake_->wait_for_requests(1, TEST_TIMEOUT_MS);
    // From here the descriptor belongs to the caller, who must close it.
    if (sent) return fd;
    ADD_FAILURE() << "the request never reached the provider";
    // The connection may have succeeded before a later step failed, so it is closed here and does
    // not leak.
    if (fd >= 0) close(fd);
    return -1;
  }

  // What libcurl alone sends for the same transfer (its own encodings line,
  // the daemon's other lines as custom ones, the same body), as the fake
  // received it.
  static header_list headers_libcurl_sends(const std::string &url,
                                           const fake_request &daemon_sent)
  {
    static const char *const OWN[] = {
        ":method", ":path",  ":scheme",         ":authority",
        "host",    "accept", "accept-encoding", "content-length"};
    curl_slist *lines = nullptr;
    for (const auto &[name, value] : daemon_sent.headers)
      if (std::find(std::begin(OWN), std::end(OWN), lower(name)) ==
          std::end(OWN))
        lines = curl_slist_append(lines, (name + ": " + value).c_str());
    // The daemon asks for no "Accept: */*".
    lines = curl_slist_append(lines, "Accept:");
    CURL *easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, fake_provider::ca_file().c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                     static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, lines);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, daemon_sent.body.c_str());
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION,
        +[](char *, size_t size, size_t count, void *) {
          return size * count;
        });
    EXPECT_EQ(curl_easy_perform(easy), CURLE_OK) << url;
    curl_easy_cleanup(easy);
    curl_slist_free_all(lines);
    const std::vector<fake_request> seen = fake_->requests();
    EXPECT_EQ(seen.size(), 2u);
    return seen.empty() ? header_list{} : seen.back().headers;
  }

  // The usual answer of these tests: a body with status 200 unless another is given. Delays,
  // encodings and drops are set afterwards on the result.
  static fake_answer answer_with(std::string body, int status = 200)
  {
    fake_answer answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
  }
};

// --- translated chat
// ----------------------------------------------------------

struct chat_row {
  const char *provider;
  // Used twice: as the path the fake is scripted for and as the path the request must have had.
  const char *path;
  const char *default_model;  // as written in the body ("/" escaped)
  bool local;                 // plain HTTP on the local machine
};

// Every row here gets its request in the OpenAI form and differs from the others in path, default
// model and transport. Anthropic has a form of its own and is covered by separate cases.
const chat_row openai_style_rows[] = {
    {"cerebras", "/v1/chat/completions", "zai-glm-4.6", false},
    {"gemini", "/v1beta/openai/chat/completions", "gemini-3-pro-preview",
     false},
    {"groq", "/openai/v1/chat/completions", R"(moonshotai\/kimi-k2-instruct)",
     false},
    {"mistral", "/v1/chat/completions", "mistral-large-latest", false},
    {"openai", "/v1/chat/completions", "gpt-5.2", false},
    {"openrouter", "/api/v1/chat/completions",
     R"(deepseek\/deepseek-r1-0528:free)", false},
    {"perplexity", "/chat/completions", "sonar-pro", false},
    {"together", "/v1/chat/completions",
     R"(meta-llama\/Llama-3.3-70B-Instruct-Turbo)", false},
    {"x", "/v1/chat/completions", "grok-4-1-fast-non-reasoning", false},
    {"ollama", "/v1/chat/completions", "llama3", true},
    {"mlx", "/v1/chat/completions",
     R"(mlx-community\/Meta-Llama-3.1-8B-Instruct-4bit)", true},
};

// The client got reply as its one frame, and then the daemon hung up.
void expect_replied(const request_outcome &got, const std::string &reply)
{
  // EXPECT is used throughout, so one run shows each part that is wrong and the table goes on to
  // its next case.
  EXPECT_EQ(got.result, read_result::ok);
  EXPECT_EQ(got.reply, reply);
  EXPECT_TRUE(got.hung_up_after);
}

// The provider saw method, path, body and our header lines in order.
void expect_seen(const fake_request &seen, const char *method,
                 const std::string &path, const std::string &body,
                 const std::vector<std::string> &lines)
{
  EXPECT_EQ(seen.method, method);
  EXPECT_EQ(seen.path, path);
  EXPECT_EQ(seen.body, body);
  // Whole lists are compared: an extra line, such as a user-agent, fails just as a missing or
  // misplaced one does.
  EXPECT_EQ(chosen_lines(seen), lines);
}

// One exchange seen from both ends: request and reply on the client's side, path, body and lines
// on the provider's side.
struct chat_case {
  std::string name;
  std::string request;
  std::string path;
  bool local;
  std::string answer;  // upstream body, status 200
  std::string body;    // the upstream request body expected
  std::vector<std::string> lines;
  std::string reply;
};

// Built by a function because many of the strings are put together from the provider's name or
// from long generated credentials.
std::vector<chat_case> chat_cases()
{
  std::vector<chat_case> cases;
  // Every OpenAI-style row: default model, system message kept, "/" escaped,
  // other keys copied after "model", only the first choice read.
  for (const chat_row &row : openai_style_rows) {
    const std::string p = row.provider;
    // For the openai row the token "tok-openai" leaves the body and becomes "authorization: Bearer
    // tok-openai", and "provider" is dropped. "messages" comes first, then the default model
    // gpt-5.2, then the copied "stream":false. "hi/there" goes out as "hi\/there".
    cases.push_back(
        {p,
         R"({"provider":")" + p + R"(","token":"tok-)" + p +
             R"(","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi/there"}],"stream":false})",
         row.path,
         row.local,
         R"({"id":"c1","choices":[{"message":{"role":"assistant","content":"Hello from )" +
             p + R"("}},{"message":{"content":"ignored"}}]})",
         R"({"messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi\/there"}],"model":")" +
             std::string(row.default_model) + R"(","stream":false})",
         {"authorization: Bearer tok-" + p, CONTENT_TYPE},
         R"({"content":"Hello from )" + p + R"("})"});
  }
  // The client's own "system" comes first; the system messages' text
  // follows it (it used to be dropped without a word).
  cases.push_back(
      {"Anthropic",
       R"({"provider":"anthropic","token":"sk-ant","model":"claude/x","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"},{"content":"no role"}],"system":"top"})",
       "/v1/messages",
       false,
       R"({"id":"m1","content":[{"type":"text","text":"Hi \"there\" a/b"}]})",
       R"({"model":"claude\/x","max_tokens":4096,"messages":[{"role":"user","content":"hi"}],"system":"top\n\nbe brief"})",
       {"x-api-key: sk-ant", "anthropic-version: 2023-06-01", CONTENT_TYPE},
       R"({"content":"Hi \"there\" a\/b"})"});
  // Without a credential the content-type line goes alone.
  cases.push_back(
      {"OpenaiNoToken",
       R"({"provider":"openai","token":"","model":"m","messages":[]})",
       "/v1/chat/completions",
       false,
       R"({"choices":[{"message":{"content":""}}]})",
       R"({"messages":[],"model":"m"})",
       {CONTENT_TYPE},
       R"({"content":""})"});
  // No credential, but the API version all the same.
  cases.push_back(
      {"AnthropicTokenNotAString",
       R"({"provider":"anthropic","token":5,"max_tokens":10,"messages":"text"})",
       "/v1/messages",
       false,
       R"({"content":[{"type":"text","text":"ok"}]})",
       R"({"model":"claude-opus-4-5-20251101","max_tokens":10,"messages":[]})",
       {"anthropic-version: 2023-06-01", CONTENT_TYPE},
       R"({"content":"ok"})"});
  // Long credentials go out whole.
  const std::string long_token(3000, 'b');
  // 3000 bytes of token, so a fixed-size line buffer smaller than that would show as a cut
  // credential.
  cases.push_back({"LongBearerToken",
                   R"({"provider":"openai","token":")" + long_token +
                       R"(","model":"m","messages":[]})",
                   "/v1/chat/completions",
                   false,
                   R"({"choices":[{"message":{"content":"ok"}}]})",
                   R"({"messages":[],"model":"m"})",
                   {"authorization: Bearer " + long_token, CONTENT_TYPE},
                   R"({"content":"ok"})"});
  const std::string long_key(2000, 'k');
  // The request has no messages, model or max_tokens, so this also pins what is filled in: an
  // empty messages array, the default model and 4096.
  cases.push_back(
      {"LongApiKey",
       R"({"provider":"anthropic","token":")" + long_key + R"("})",
       "/v1/messages",
       false,
       R"({"content":[{"type":"text","text":"ok"}]})",
       R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,"messages":[]})",
       {"x-api-key: " + long_key, "anthropic-version: 2023-06-01",
        CONTENT_TYPE},
       R"({"content":"ok"})"});
  return cases;
}

// Each case checks both the reply and the request that produced it, so an error in translating
// either way is told apart by which check fails.
TEST_F(UpstreamTest, TranslatedChatReachesEveryRowAndAnswersContent)
{
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  for (const chat_case &c : chat_cases()) {
    SCOPED_TRACE(c.name);
    fake_request seen;
    const request_outcome got = exchange(
        *daemon, "POST", c.path, answer_with(c.answer), c.request, &seen);
    expect_replied(got, c.reply);
    expect_seen(seen, "POST", c.path, c.body, c.lines);
    // For the local rows both checks turn round: no TLS and the older protocol version.
    EXPECT_EQ(seen.tls, !c.local);
    // HTTP/2 over TLS; the local servers are plain HTTP/1.1.
    EXPECT_EQ(seen.http_version, c.local ? "1.1" : "2.0");
  }
  EXPECT_EQ(daemon->stop(), 0);
}

// Checks the text the client gets when the upstream body is an error, is not in the expected shape
// or is empty.
TEST_F(UpstreamTest, ChatReplyTakesProviderErrorsAndFallsBackToTheRawBody)
{
  // The request is the same in each case apart from the provider, so status and answer alone
  // account for the reply.
  struct reply_case {
    const char *name;
    const char *provider;
    int status;
    std::string answer;
    std::string reply;
  };
  // "x" first, then multi-byte characters: byte 1023 of the error text falls
  // inside one, and the text is cut before it.
  const std::string accented = "\xc3\xa9";
  // 600 two-byte characters make 1200 bytes, well past the limit of 1023.
  std::string many_accents;
  for (int i = 0; i < 600; i++) many_accents += accented;
  // The text before the accents, Provider Error: "x with its opening quote, takes 18 bytes. 502
  // accents add 1004 and give 1022. One more would need bytes 1023 and 1024, so the cut falls at
  // 1022.
  std::string kept_accents;
  for (int i = 0; i < 502; i++) kept_accents += accented;

  // An error value is written out as spaced JSON behind "Provider Error: ", a string keeping its
  // quotes, while a null error is passed over. A status other than 200 is added as "status", even
  // next to normal content. A body without the expected shape comes back whole as the content. In
  // the first cut case 17 bytes of prefix and 1006 letters make exactly 1023.
  const reply_case cases[] = {
      {"ErrorObject", "openai", 401,
       R"({"error":{"message":"Invalid key","type":"invalid_request_error"}})",
       R"({"content":"Provider Error: { \"message\": \"Invalid key\", \"type\": \"invalid_request_error\" }","status":401})"},
      {"ErrorString", "openai", 429, R"({"error":"quota"})",
       R"({"content":"Provider Error: \"quota\"","status":429})"},
      {"ErrorNullIgnored", "openai", 200,
       R"({"error":null,"choices":[{"message":{"content":"fine"}}]})",
       R"({"content":"fine"})"},
      {"AnthropicErrorObject", "anthropic", 529,
       R"({"type":"error","error":{"type":"overloaded_error"}})",
       R"({"content":"Provider Error: { \"type\": \"overloaded_error\" }","status":529})"},
      {"StatusDoesNotChangeTheShape", "openai", 500,
       R"({"choices":[{"message":{"content":"still read"}}]})",
       R"({"content":"still read","status":500})"},
      {"NoChoices", "openai", 200, R"({"choices":[]})",
       R"({"content":"{\"choices\":[]}"})"},
      {"AnthropicShapeNotReadForOtherRows", "openai", 200,
       R"({"content":[{"type":"text","text":"a"}]})",
       R"({"content":"{\"content\":[{\"type\":\"text\",\"text\":\"a\"}]}"})"},
      {"EmptyBody", "openai", 200, "", R"({"content":""})"},
      {"AnthropicEmptyBody", "anthropic", 200, "", R"({"content":""})"},
      {"LongErrorCutAt1023Bytes", "openai", 400,
       R"({"error":")" + std::string(2000, 'a') + R"("})",
       content_reply("Provider Error: \"" + std::string(1006, 'a'), 400)},
      {"LongErrorCutBeforeAPartialCharacter", "openai", 400,
       R"({"error":"x)" + many_accents + R"("})",
       content_reply("Provider Error: \"x" + kept_accents, 400)},
  };
  // One call per case: the fake counts the requests it saw.
  auto daemon = start_daemon({{"VELTOD_RETRIES", "0"}});
  ASSERT_NE(daemon, nullptr);
  for (const reply_case &c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is scripted by path, so the path has to follow the provider.
    const bool anthropic = std::string(c.provider) == "anthropic";
    const request_outcome got = exchange(
        *daemon, "POST", anthropic ? "/v1/messages" : "/v1/chat/completions",
        answer_with(c.answer, c.status),
        R"({"provider":")" + std::string(c.provider) +
            R"(","token":"t","messages":[{"role":"user","content":"q"}]})",
        nullptr);
    EXPECT_EQ(got.result, read_result::ok);
    EXPECT_EQ(got.reply, c.reply);
  }
  EXPECT_EQ(daemon->stop(), 0);
}

// --- backend chat and relayed commands
// ----------------------------------------

TEST_F(UpstreamTest, BackendChatAndCommandsRelayTheBodyUnchanged)
{
  // As in the chat cases both ends are checked, but here the reply is expected to be the upstream
  // answer itself, not content taken from it.
  struct relay_case {
    const char *name;
    std::string request;
    const char *path;
    std::string body;  // the upstream request body expected
    std::vector<std::string> lines;
    std::string answer;
    std::string reply;
  };
  // The answers have odd spacing, HTML and a zero byte, which parsing and rewriting would not
  // preserve. An empty answer is the exception and becomes {}. The request is written anew as
  // JSON, so "b/c" goes out as "b\/c". A chat loses its token from the body, while a command keeps
  // it there and sends it as a header line as well. The strings with a zero byte are given their
  // length, 7, because they would otherwise end at "ok".
  const relay_case cases[] = {
      // The token leaves the body but still goes out as a header line; every
      // other key keeps its place.
      {"BackendChat",
       R"({"provider":"velto","token":"vt","model":"m","messages":[{"role":"user","content":"hi"}],"extra":{"a":"b/c"}})",
       "/api/chat",
       R"({"provider":"velto","model":"m","messages":[{"role":"user","content":"hi"}],"extra":{"a":"b\/c"}})",
       {"authorization: Bearer vt", CONTENT_TYPE},
       "{\"reply\": \"hello\" ,  \"n\": 1}\n",
       "{\"reply\": \"hello\" ,  \"n\": 1}\n"},
      {"BackendChatProviderNotAString",
       R"({"messages":[],"provider":7,"model":"","token":"vt"})",
       "/api/chat",
       R"({"messages":[],"provider":7,"model":""})",
       {"authorization: Bearer vt", CONTENT_TYPE},
       "<html><body>Bad Gateway</body></html>",
       "<html><body>Bad Gateway</body></html>"},
      {"BackendChatEmptyBody",
       R"({"messages":[]})",
       "/api/chat",
       R"({"messages":[]})",
       {CONTENT_TYPE},
       "",
       "{}"},
      {"VeltoCommand",
       R"({"provider":"velto","command":"usage","token":"cmd-secret-1"})",
       "/api/command",
       R"({"provider":"velto","command":"usage","token":"cmd-secret-1"})",
       {"authorization: Bearer cmd-secret-1", CONTENT_TYPE},
       std::string("ok\0more", 7),
       std::string("ok\0more", 7)},
      {"OtherRowCommandGoesToItsChatUrl",
       R"({"provider":"groq","command":null,"token":"gt","x":"a/b"})",
       "/openai/v1/chat/completions",
       R"({"provider":"groq","command":null,"token":"gt","x":"a\/b"})",
       {"authorization: Bearer gt", CONTENT_TYPE},
       R"({"anything": [1, 2]})",
       R"({"anything": [1, 2]})"},
      {"AnthropicCommandEmptyBody",
       R"({"provider":"anthropic","command":{"op":"x"},"token":"cmd-secret-2"})",
       "/v1/messages",
       R"({"provider":"anthropic","command":{"op":"x"},"token":"cmd-secret-2"})",
       {"x-api-key: cmd-secret-2", "anthropic-version: 2023-06-01",
        CONTENT_TYPE},
       "",
       "{}"},
  };
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  for (const relay_case &c : cases) {
    SCOPED_TRACE(c.name);
    fake_request seen;
    // A status of 200 throughout, so the cases differ in body and route alone.
    const request_outcome got = exchange(
        *daemon, "POST", c.path, answer_with(c.answer, 200), c.request, &seen);
    expect_replied(got, c.reply);
    expect_seen(seen, "POST", c.path, c.body, c.lines);
  }
  // The daemon is stopped before its output is read, so the dumps of the last case are included.
  EXPECT_EQ(daemon->stop(), 0);
  // A relayed command carries the token in its body: the outgoing dump
  // masks it as the incoming one does.
  const std::string err = daemon->stderr_text();
  // Shows first that a command's request was dumped at all. Without that, the search for the token
  // below would pass on output that holds no dump.
  EXPECT_NE(
      err.find("[DEBUG OUTGOING REQUEST to https://127.0.0.1:" +
               std::to_string(fake_->https_port()) + "/api/command for fd="),
      std::string::npos)
      << err;
  // Both command tokens start with "cmd-secret", so one search covers the velto and the anthropic
  // case.
  EXPECT_EQ(err.find("cmd-secret"), std::string::npos) << err;
}

// --- provider model lists
// -----------------------------------------------------

TEST_F(UpstreamTest, ModelListsAreGetsNormalisedPerRow)
{
  // The answer is a full fake_answer, and the expected body is not a field because a list request
  // must not have one.
  struct list_case {
    const char *name;
    std::string request;
    const char *path;
    std::vector<std::string> lines;
    fake_answer answer;
    const char *reply;  // null: closed without a reply
  };
  // In the first case only objects with a string "id" count. The number 7, the object with just a
  // name, the bare "c" and null are skipped, which leaves a, d, a and org/m in their order. The
  // string "false" for list_models still asks for the list. Ollama reads names from "models" and
  // the other rows read ids from "data", each ignoring the other's array.
  const list_case cases[] = {
      {"DataIdsSkipsOthersKeepsDuplicates",
       R"({"provider":"openai","list_models":true,"token":"k"})",
       "/v1/models",
       {"authorization: Bearer k", CONTENT_TYPE},
       answer_with(
           R"({"data":[{"id":"a"},{"id":7},{"name":"b"},"c",null,{"id":"d"},{"id":"a"},{"id":"org/m"}]})"),
       R"({"models":["a","d","a","org\/m"]})"},
      // A body made for the request (it carries "command") is still not sent.
      {"WithCommandStillGetWithoutBody",
       R"({"provider":"groq","list_models":"false","command":"x"})",
       "/openai/v1/models",
       {CONTENT_TYPE},
       answer_with(R"({"data":[{"id":"g"}]})"),
       R"({"models":["g"]})"},
      {"ModelsArrayIgnoredForOtherRows",
       R"({"provider":"mistral","list_models":true})",
       "/v1/models",
       {CONTENT_TYPE},
       answer_with(R"({"models":[{"name":"n"}]})"),
       R"({"models":[]})"},
      {"Ollama",
       R"({"provider":"ollama","list_models":true})",
       "/api/tags",
       {CONTENT_TYPE},
       answer_with(
           R"({"models":[{"name":"llama3"},{"name":1}],"data":[{"id":"z"}]})"),
       R"({"models":["llama3"]})"},
      {"OllamaIgnoresData",
       R"({"provider":"ollama","list_models":true})",
       "/api/tags",
       {CONTENT_TYPE},
       answer_with(R"({"data":[{"id":"z"}]})"),
       R"({"models":[]})"},
  };
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  for (const list_case &c : cases) {
    SCOPED_TRACE(c.name);
    fake_request seen;
    const request_outcome got =
        exchange(*daemon, "GET", c.path, c.answer, c.request, &seen);
    if (c.reply != nullptr) {
      expect_replied(got, c.reply);
    } else {
      EXPECT_EQ(got.result, read_result::closed);
      EXPECT_EQ(got.reply, "");
      EXPECT_TRUE(got.hung_up_after);
    }
    // The empty string stands for the body: a list request carries none.
    expect_seen(seen, "GET", c.path, "", c.lines);
    // A GET without a body should not announce a length either, not even zero.
    EXPECT_EQ(seen.header("content-length"), nullptr);
  }
  EXPECT_EQ(daemon->stop(), 0);
  const std::string err = daemon->stderr_text();
  EXPECT_NE(err.find("/v1/models for fd="), std::string::npos) << err;
  // In the dump this note takes the place of the body.
  EXPECT_NE(err.find("]:\n(GET request)\n\n"), std::string::npos) << err;
}

// --- transport
// ----------------------------------------------------------------

TEST_F(UpstreamTest, SequentialRequestsShareOneHttp2Connection)
{
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  // One answer does for both the openai and the mistral chat, since the two share this path.
  ASSERT_TRUE(fake_->script(
      "POST", "/v1/chat/completions",
      answer_with(R"({"choices":[{"message":{"content":"c"}}]})")));
  ASSERT_TRUE(
      fake_->script("GET", "/v1/models", answer_with(R"({"data":[]})")));
  // Two chats and a list, for two providers. They all lead to the fake's one TLS port, so neither
  // the method nor the provider's name should open another connection.
  const std::string requests[] = {
      R"({"provider":"openai","messages":[]})",
      R"({"provider":"openai","list_models":true})",
      R"({"provider":"mistral","messages":[]})",
  };
  for (const std::string &request : requests) {
    // send_request() waits for the reply, so each request starts after the one before it was
    // answered.
    const request_outcome got = send_request(*daemon, request);
    EXPECT_EQ(got.result, read_result::ok) << request;
  }
  const std::vector<fake_request> seen = fake_->requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const fake_request &request : seen) {
    EXPECT_EQ(request.http_version, "2.0");
    // The connection of the first request is the reference, and the other two must have come in on
    // the same one.
    EXPECT_EQ(request.connection, seen[0].connection) << request.path;
  }
  EXPECT_EQ(daemon->stop(), 0);
}

TEST_F(UpstreamTest, CompressedAnswersArriveDecoded)
{
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  // A long run of one letter, so text passed on still compressed could not match the reply.
  const std::string text(5000, 'z');
  for (const char *encoding : {"gzip", "deflate", "br", "zstd"}) {
    SCOPED_TRACE(encoding);
    fake_answer answer = answer_with(R"({"choices":[{"message":{"content":")" +
                                     text + R"("}}]})");
    // Tells the fake which encoding to apply. The body above stays readable in the test.
    answer.encoding = encoding;
    fake_request seen;
    const request_outcome got =
        exchange(*daemon, "POST", "/v1/chat/completions", answer,
                 R"({"provider":"openai","messages":[]})", &seen);
    EXPECT_EQ(got.reply, R"({"content":")" + text + R"("})");
    // Asserted because the pointer is dereferenced in the next check.
    ASSERT_NE(seen.header("accept-encoding"), nullptr);
    // The daemon must have offered the encoding as well as decoded it, since a provider may choose
    // only among those offered.
    EXPECT_NE(seen.header("accept-encoding")->find(encoding),
              std::string::npos);
  }
  EXPECT_EQ(daemon->stop(), 0);
}

// Every line of the request a provider gets (names, values, order) is the
// one libcurl would send for the transfer by itself, without its default
// Accept line, over HTTP/2 and over HTTP/1.1: the daemon hands libcurl some
// lines ready-made.
TEST_F(UpstreamTest, RequestLinesAreThoseLibcurlWouldSend)
{
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  // One row over TLS, which gives HTTP/2, and one in plain HTTP/1.1. The anthropic row also brings
  // the API version and key lines.
  const struct {
    const char *provider;
    std::string url;
  } rows[] = {
      {"anthropic", "https://127.0.0.1:" + std::to_string(fake_->https_port()) +
                        "/v1/messages"},
      {"ollama", "http://127.0.0.1:" + std::to_string(fake_->http_port()) +
                     "/v1/chat/completions"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.provider);
    const std::string path = row.url.substr(row.url.find("/v1/"));
    fake_request seen;
    // The reply does not matter here. The call is made for seen, and its reset leaves the daemon's
    // request as the first of the two that headers_libcurl_sends() counts.
    exchange(*daemon, "POST", path, answer_with(R"({"choices":[]})"),
             std::string(R"({"provider":")") + row.provider +
                 R"(","token":"tok","messages":[]})",
             &seen);
    EXPECT_EQ(seen.headers, headers_libcurl_sends(row.url, seen));
  }
  EXPECT_EQ(daemon->stop(), 0);
}

// The proxy variables of the daemon's environment, read once at start-up,
// are the ones libcurl would take itself: the scheme's own variable, either
// letter case for https, and the hosts that go direct. A TLS row through
// the proxy goes on through its tunnel.
TEST_F(UpstreamTest, ProxyVariablesAreHonoured)
{
  struct proxy_case {
    const char *name;
    const char *proxy_variable;
    const char *exceptions_variable;
    const char *exceptions;
    bool tunnels;  // the TLS row at 127.0.0.1 goes through the proxy
  };
  // The fake's NO_PROXY ("*") stands where no case gives its own; a
  // lower-case no_proxy comes before it.
  const proxy_case cases[] = {
      // No http_proxy: the plain row goes direct, as does the row whose host
      // no_proxy names.
      {"HttpsProxyAndAnException", "https_proxy", "no_proxy", "localhost",
       true},
      {"UpperCaseNamesAndEveryHostAnException", "HTTPS_PROXY", "NO_PROXY",
       "localhost,127.0.0.1", false},
  };
  const std::string answer = R"({"choices":[{"message":{"content":"ok"}}]})";
  const std::string messages_answer =
      R"({"content":[{"type":"text","text":"ok"}]})";
  for (const proxy_case &c : cases) {
    SCOPED_TRACE(c.name);
    connect_proxy proxy;
    ASSERT_NE(proxy.port(), 0);
    ASSERT_TRUE(fake_->reset());
    ASSERT_TRUE(
        fake_->script("POST", "/v1/chat/completions", answer_with(answer)));
    ASSERT_TRUE(
        fake_->script("POST", "/v1/messages", answer_with(messages_answer)));
    const header_list env = {
        {c.proxy_variable, "http://127.0.0.1:" + std::to_string(proxy.port())},
        {c.exceptions_variable, c.exceptions},
        {"VELTOD_ANTHROPIC_HOST",
         "localhost:" + std::to_string(fake_->https_port())}};
    std::vector<std::string> unset;
    for (const char *name : {"http_proxy", "https_proxy", "HTTPS_PROXY",
                             "all_proxy", "ALL_PROXY", "no_proxy"})
      if (strcmp(name, c.proxy_variable) != 0 &&
          strcmp(name, c.exceptions_variable) != 0)
        unset.emplace_back(name);
    auto daemon = start_daemon(env, unset);
    ASSERT_NE(daemon, nullptr);
    for (const char *row : {"openai", "anthropic", "ollama", "openai"}) {
      SCOPED_TRACE(row);
      const request_outcome got =
          send_request(*daemon, std::string(R"({"provider":")") + row +
                                    R"(","token":"t","messages":[]})");
      EXPECT_EQ(got.reply, R"({"content":"ok"})");
    }
    std::vector<std::string> tunnels;
    if (c.tunnels)
      tunnels.push_back("CONNECT 127.0.0.1:" +
                        std::to_string(fake_->https_port()));
    EXPECT_EQ(proxy.asked(), tunnels);
    EXPECT_EQ(daemon->stop(), 0);
  }
}

TEST_F(UpstreamTest, TransportFailuresAnswerTheSpacedErrorObject)
{
  // Lives to the end of the test, because closed below refers to a string inside it.
  const closed_port refusing;
  ASSERT_FALSE(refusing.authority().empty());
  const std::string &closed = refusing.authority();
  struct failure_case {
    const char *name;
    // Points a single provider at the closed port, the one the request names or falls back to.
    header_list env;
    std::string request;
    // The letters "onnect" match both "connect" and "Connect", so the check does not hang on the
    // capital.
    const char *error_part;  // a piece of libcurl's message
  };
  const failure_case cases[] = {
      {"RefusedTranslatedChat",
       {{"VELTOD_OPENAI_HOST", closed}},
       R"({"provider":"openai","messages":[]})",
       "onnect"},
      {"RefusedBackendChat",
       {{"VELTOD_VELTO_HOST", closed}},
       R"({"messages":[]})",
       "onnect"},
      {"RefusedCommand",
       {{"VELTOD_VELTO_HOST", closed}},
       R"({"command":"usage","token":"t"})",
       "onnect"},
      {"RefusedModelList",
       {{"VELTOD_OLLAMA_HOST", closed}},
       R"({"provider":"ollama","list_models":true})",
       "onnect"},
      {"UntrustedCertificate",
       {{"SSL_CERT_FILE", fake_provider::untrusted_ca_file()}},
       R"({"provider":"openai","messages":[]})",
       "certificate"},
  };
  // Each case needs a daemon of its own, because its settings come from the environment the
  // process starts with.
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.name);
    auto daemon = start_daemon(c.env);
    ASSERT_NE(daemon, nullptr);
    // Clears what other tests left behind, as the check below asks for an empty list.
    ASSERT_TRUE(fake_->reset());
    const request_outcome got = send_request(*daemon, c.request);
    EXPECT_EQ(got.result, read_result::ok);
    EXPECT_TRUE(is_transport_error(got.reply));
    EXPECT_NE(got.reply.find(c.error_part), std::string::npos) << got.reply;
    EXPECT_TRUE(got.hung_up_after);
    // Neither a refused connection nor a rejected certificate lets the request itself get through.
    EXPECT_TRUE(fake_->requests().empty());
    // The failure must also be logged. The wait allows for the line arriving later than the reply.
    EXPECT_TRUE(daemon->wait_for_stderr("[ERR] Curl: ", TEST_TIMEOUT_MS));
    EXPECT_EQ(daemon->stop(), 0);
  }
}

TEST_F(UpstreamTest, ConnectionDroppedMidBodyIsATransportError)
{
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  fake_answer answer =
      answer_with(R"({"choices":[{"message":{"content":"cut"}}]})");
  // The body is longer than 10 bytes, so the connection goes away with part of it sent.
  answer.drop_after = 10;
  // exchange() also requires a single request at the provider, so the daemon must not quietly send
  // this one again.
  const request_outcome got =
      exchange(*daemon, "POST", "/v1/chat/completions", answer,
               R"({"provider":"openai","messages":[]})", nullptr);
  EXPECT_TRUE(is_transport_error(got.reply));
  EXPECT_EQ(daemon->stop(), 0);
}

TEST_F(UpstreamTest, TrustStoreTakesTheFirstUsableBundle)
{
  // Holds the files made below and has to outlive the daemons that read them.
  temp_dir files;
  ASSERT_FALSE(files.path().empty());
  const std::string empty = files.path() + "/empty.pem";
  // Opening and closing the stream creates the file with nothing in it.
  std::ofstream(empty).close();
  const std::string missing = files.path() + "/missing.pem";
  const std::string link = files.path() + "/link.pem";
  // The link leads to the right authority, so the case that uses it succeeds only if links are
  // followed.
  ASSERT_EQ(symlink(fake_provider::ca_file().c_str(), link.c_str()), 0);
  const std::string ca = fake_provider::ca_file();
  const std::string other = fake_provider::untrusted_ca_file();

  struct trust_case {
    const char *name;
    const char *ssl_cert_file;  // null: unset
    const char *curl_ca_bundle;
    const char *requests_ca_bundle;
    bool trusted;
    std::string debug_line;  // on standard error when trusted
  };
  // The variables are tried in the order of the fields: SSL_CERT_FILE, CURL_CA_BUNDLE,
  // REQUESTS_CA_BUNDLE. A missing file, an empty file, a directory and an empty value each lead on
  // to the next one. In the link case a wrong authority stands second, so going past the link
  // would fail the handshake. In the last case the wrong one stands first and the right ones
  // behind it must not be tried.
  const trust_case cases[] = {
      {"MissingFilePassedOver", missing.c_str(), ca.c_str(), nullptr, true,
       "[DEBUG] Using CA bundle from CURL_CA_BUNDLE: " + ca + "\n"},
      {"EmptyFilePassedOver", empty.c_str(), ca.c_str(), nullptr, true,
       "[DEBUG] Using CA bundle from CURL_CA_BUNDLE: " + ca + "\n"},
      {"DirectoryPassedOver", files.path().c_str(), ca.c_str(), nullptr, true,
       "[DEBUG] Using CA bundle from CURL_CA_BUNDLE: " + ca + "\n"},
      {"EmptyValuePassedOver", "", nullptr, ca.c_str(), true,
       "[DEBUG] Using CA bundle from REQUESTS_CA_BUNDLE: " + ca + "\n"},
      {"SymbolicLinkUsable", link.c_str(), other.c_str(), nullptr, true,
       "[DEBUG] Using CA bundle from SSL_CERT_FILE: " + link + "\n"},
      // The first usable file wins even though a later one would be right.
      {"FirstUsableWins", other.c_str(), ca.c_str(), ca.c_str(), false, ""},
  };
  for (const trust_case &c : cases) {
    SCOPED_TRACE(c.name);
    header_list env;
    std::vector<std::string> unset;
    const std::pair<const char *, const char *> settings[] = {
        {"SSL_CERT_FILE", c.ssl_cert_file},
        {"CURL_CA_BUNDLE", c.curl_ca_bundle},
        {"REQUESTS_CA_BUNDLE", c.requests_ca_bundle}};
    for (const auto &[name, value] : settings) {
      // Null and an empty value are different cases: null removes the variable, so that one set on
      // the machine running the test cannot change the outcome, while an empty value is passed on
      // as it is.
      if (value != nullptr) {
        env.emplace_back(name, value);
      } else {
        unset.emplace_back(name);
      }
    }
    auto daemon = start_daemon(env, unset);
    ASSERT_NE(daemon, nullptr);
    ASSERT_TRUE(fake_->reset());
    ASSERT_TRUE(fake_->script(
        "POST", "/v1/chat/completions",
        answer_with(R"({"choices":[{"message":{"content":"ok"}}]})")));
    const request_outcome got =
        send_request(*daemon, R"({"provider":"openai","messages":[]})");
    // With the wrong authority the handshake fails before any request is sent, so the fake must
    // have seen none.
    EXPECT_EQ(fake_->requests().size(), c.trusted ? 1u : 0u);
    if (c.trusted) {
      EXPECT_EQ(got.reply, R"({"content":"ok"})");
      // The log line names both the variable and the file, which shows that the handshake
      // succeeded because of the intended bundle. For the link it gives the link's own path, not
      // its target.
      EXPECT_NE(daemon->stderr_text().find(c.debug_line), std::string::npos)
          << daemon->stderr_text();
    } else {
      EXPECT_TRUE(is_transport_error(got.reply));
    }
    EXPECT_EQ(daemon->stop(), 0);
  }
}

TEST_F(UpstreamTest, ClientHangingUpAbandonsItsTransferOnly)
{
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  // Scripted under groq's path, so it does not get in the way of the silent answer for openai.
  ASSERT_TRUE(fake_->script(
      "POST", "/openai/v1/chat/completions",
      answer_with(R"({"choices":[{"message":{"content":"served"}}]})")));
  const int fd = send_to_silent_provider(*daemon);
  ASSERT_GE(fd, 0);
  // Closed while the provider still holds the request and no byte of a reply has been sent.
  close(fd);

  // The daemon goes on serving, and the provider sees the abandoned stream
  // reset (libcurl sends the reset with the connection's next traffic).
  const request_outcome got =
      send_request(*daemon, R"({"provider":"groq","messages":[]})");
  EXPECT_EQ(got.reply, R"({"content":"served"})");
  // seen[0] is the abandoned request, sent before the groq one. The poll allows the reset time to
  // arrive.
  EXPECT_TRUE(poll_until(TEST_TIMEOUT_MS, [] {
    const std::vector<fake_request> seen = fake_->requests();
    return !seen.empty() && seen[0].aborted;
  }));
  EXPECT_EQ(daemon->stop(), 0);
}

// With no grace for the requests in flight, the stop ends the transfer at
// once and its client is told why.
TEST_F(UpstreamTest, SigtermDuringATransferExitsCleanly)
{
  auto daemon = start_daemon({{"VELTOD_DRAIN_TIMEOUT", "0"}});
  ASSERT_NE(daemon, nullptr);
  const int fd = send_to_silent_provider(*daemon);
  ASSERT_GE(fd, 0);

  EXPECT_EQ(daemon->stop(SIGTERM), 0);
  struct stat info;
  EXPECT_NE(stat(daemon->socket_path().c_str(), &info), 0);
  std::string reply;
  EXPECT_EQ(read_reply_frame(fd, &reply, TEST_TIMEOUT_MS), read_result::ok);
  EXPECT_TRUE(is_transport_error(reply));
  EXPECT_NE(reply.find("veltod is stopping"), std::string::npos) << reply;
  EXPECT_EQ(read_reply_frame(fd, &reply, TEST_TIMEOUT_MS), read_result::closed);
  close(fd);
}

TEST_F(UpstreamTest, ManyConcurrentRequestsEachGetTheirOwnAnswer)
{
  constexpr int CLIENTS = 200;
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  // Each answer carries the body it answers, and arrives late enough that
  // all requests are in flight together.
  fake_answer echo = answer_with(
      R"({"choices":[{"message":{"content":"{{request_body}}"}}]})");
  // Makes the fake put the request's own body in place of {{request_body}}, so an answer handed to
  // the wrong client can be recognised.
  echo.echo = true;
  echo.delay_ms = 500;
  ASSERT_TRUE(fake_->script("POST", "/v1/chat/completions", echo));

  // Both vectors have their full size before the threads start and do not grow, so each thread can
  // write its own element without a lock.
  std::vector<std::string> replies(CLIENTS);
  // Starts as error, so a slot that was not filled in cannot pass for a success.
  std::vector<read_result> results(CLIENTS, read_result::error);
  std::vector<std::thread> clients;
  for (int i = 0; i < CLIENTS; i++) {
    // i is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference, which the join below makes valid.
    clients.emplace_back([&, i] {
      const std::string request =
          R"({"provider":"openai","messages":[{"role":"user","content":"m)" +
          std::to_string(i) + R"("}]})";
      // 30 seconds, as the clients share one daemon and each answer is itself held back for half a
      // second.
      results[static_cast<size_t>(i)] =
          daemon->request(request, &replies[static_cast<size_t>(i)], 30000);
    });
  }
  // The results are read only after every thread has ended.
  for (std::thread &client : clients) client.join();

  for (int i = 0; i < CLIENTS; i++) {
    SCOPED_TRACE(i);
    // What the daemon should have sent for client i: no provider, and the default model after the
    // messages. content_reply() then wraps this text as the content the fake echoed back.
    const std::string upstream_body =
        R"({"messages":[{"role":"user","content":"m)" + std::to_string(i) +
        R"("}],"model":"gpt-5.2"})";
    EXPECT_EQ(results[static_cast<size_t>(i)], read_result::ok);
    EXPECT_EQ(replies[static_cast<size_t>(i)], content_reply(upstream_body));
  }
  // One upstream request per client, with none lost and none sent twice.
  EXPECT_EQ(fake_->requests().size(), static_cast<size_t>(CLIENTS));
  EXPECT_EQ(daemon->stop(), 0);
}

TEST_F(UpstreamTest, LargeRelayedAnswerReachesASlowReaderIntact)
{
  constexpr size_t SIZE = 5 * 1024 * 1024;
  std::string body;
  body.reserve(SIZE);
  // Each line is 15 bytes and carries its own number, so a lost, repeated or swapped block changes
  // the text. A body of one repeated letter would hide that.
  for (size_t line = 0; body.size() < SIZE; line++) {
    char text[32];
    snprintf(text, sizeof text, "line %09zu\n", line);
    body += text;
  }
  // The loop ends one line past the mark: 349,526 lines make 5,242,890 bytes, and the last 10 are
  // cut off.
  body.resize(SIZE);
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  // The request names no provider, and its command goes to this path.
  ASSERT_TRUE(fake_->script("POST", "/api/command", answer_with(body)));

  const int fd = connect_to_daemon(daemon->socket_path());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_all(fd, encode_request_frame(R"({"command":"dump"})")));
  // 5 MiB is far more than the socket buffers: the daemon writes what fits,
  // and while the client waits before its first read the rest has to wait
  // for room.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string frame;
  char chunk[65536];
  // The frame is a 4-byte length followed by the body. Raw reads are used instead of the frame
  // helper so that the pace can be set here.
  while (frame.size() < SIZE + 4) {
    const ssize_t count = read(fd, chunk, sizeof chunk);
    // A hang-up or a read error ends the loop, and the size check below then reports the short
    // frame.
    if (count <= 0) break;
    frame.append(chunk, static_cast<size_t>(count));
    // A pause after each read of up to 64 KiB keeps the reader slower than the daemon, so it has
    // to wait for room again and again.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  char extra;
  EXPECT_EQ(read(fd, &extra, 1), 0);  // hung up after the frame
  close(fd);

  ASSERT_EQ(frame.size(), SIZE + 4);
  // The length is big-endian: 5 MiB is 0x00500000, so the bytes are 00 50 00 00. The explicit 4 is
  // needed because the literal starts with a zero byte.
  EXPECT_EQ(frame.substr(0, 4), std::string("\x00\x50\x00\x00", 4));
  // Compared to a bool so that a mismatch does not print two texts of 5 MiB.
  EXPECT_TRUE(frame.compare(4, SIZE, body) == 0) << "relayed body differs";
  EXPECT_EQ(daemon->stop(), 0);
}

// The transfer bridge must watch only the directions libcurl asks for: a
// writable socket watched for output would spin the loop while the provider
// is silent.
TEST_F(UpstreamTest, WaitingOnASilentProviderCostsNoCpu)
{
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  // With the answer held back, the daemon has nothing to do for this transfer but wait.
  const int fd = send_to_silent_provider(*daemon);
  ASSERT_GE(fd, 0);
  // Past the set-up work of the transfer.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const long before = cpu_ticks(daemon->pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long after = cpu_ticks(daemon->pid());
  // cpu_ticks() gives -1 when the process cannot be read, which would spoil the difference.
  ASSERT_GE(before, 0);
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  // Turns ticks into milliseconds. At 100 ticks a second 9 ticks make 90 and pass, while 10 make
  // 100 and fail. A loop that spins for the two seconds would use close to 2000.
  EXPECT_LT((after - before) * 1000 / ticks_per_second, 100)
      << "CPU milliseconds while waiting";
  close(fd);
  EXPECT_EQ(daemon->stop(), 0);
}

}  // namespace
