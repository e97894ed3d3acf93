// Keys held by the daemon: the keys file and the credentials directory, which
// key a request is sent with, reloading, and that no key shows in any output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/fake_provider_suite.h"
#include "support/replies.h"
#include "support/temp_dir.h"
#include "support/velto_run.h"
#include "wire/frames.h"

namespace {

constexpr const char *CHAT_PATH = "/v1/chat/completions";
constexpr const char *CHAT_ANSWER =
    R"({"choices":[{"message":{"content":"hi"}}]})";

// Writes text to path with mode, replacing it in one rename as an editor
// or "velto keys" does.
void write_file(const std::string &path, const std::string &text,
                mode_t mode = 0600)
{
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ASSERT_EQ(chmod(temporary.c_str(), mode), 0);
  ASSERT_EQ(rename(temporary.c_str(), path.c_str()), 0);
}

class KeysTest : public fake_provider_suite {
 protected:
  void SetUp() override
  {
    fake_provider_suite::SetUp();
    keys_path_ = folder_.path() + "/keys";
    fake_answer chat;
    chat.body = CHAT_ANSWER;
    ASSERT_TRUE(fake_->script("POST", CHAT_PATH, chat));
    ASSERT_TRUE(fake_->script("POST", "/v1/messages", chat));
  }

  std::unique_ptr<daemon_process> start_daemon(const header_list &changes = {},
                                               bool expect_start = true)
  {
    daemon_config config;
    config.args = {"-d", "-g"};
    config.env = fake_->daemon_env();
    config.env.emplace_back("VELTOD_KEYS_FILE", keys_path_);
    for (const auto &change : changes) config.env.push_back(change);
    auto daemon = std::make_unique<daemon_process>(config);
    const bool started = daemon->start();
    if (started != expect_start)
      ADD_FAILURE() << "veltod started: " << started << "\n"
                    << daemon->stderr_text();
    return daemon;
  }

  // The credential header the provider saw on the last request, or "".
  static std::string last_credential()
  {
    const std::vector<fake_request> seen = fake_->requests();
    if (seen.empty()) return "";
    for (const char *name : {"authorization", "x-api-key"}) {
      const std::string *value = seen.back().header(name);
      if (value != nullptr) return *value;
    }
    return "";
  }

  // Sends a chat to provider (with token when not empty) and returns the
  // credential the provider saw.
  static std::string credential_for(const daemon_process &daemon,
                                    const std::string &provider,
                                    const std::string &token = "")
  {
    std::string request = R"({"provider":")" + provider + R"(","messages":[]})";
    if (!token.empty())
      request.insert(request.size() - 1, R"(,"token":")" + token + "\"");
    const request_outcome got = send_request(daemon, request);
    EXPECT_EQ(got.result, read_result::ok) << request;
    return last_credential();
  }

  // A plain chat to provider, with its usual answer scripted, is answered
  // as usual.
  static bool served_as_usual(const daemon_process &daemon,
                              const std::string &provider)
  {
    const bool is_backend = provider == "velto";
    const bool is_messages = provider == "anthropic";
    fake_answer usual;
    usual.body = is_messages ? R"({"content":[{"type":"text","text":"hi"}]})"
                             : CHAT_ANSWER;
    if (!fake_->script("POST",
                       is_backend    ? "/api/chat"
                       : is_messages ? "/v1/messages"
                                     : CHAT_PATH,
                       usual))
      return false;
    const request_outcome got = send_request(
        daemon, R"({"provider":")" + provider +
                    R"(","messages":[{"role":"user","content":"q"}]})");
    return got.reply ==
           (is_backend ? std::string(CHAT_ANSWER) : R"({"content":"hi"})");
  }

  temp_dir folder_;
  std::string keys_path_;
};

TEST_F(KeysTest, FileOpenToOthersOrOfAnotherKindRefusedAtStart)
{
  struct refused_case {
    const char *name;
    mode_t mode;
    const char *shown;  // in the error
  };
  const refused_case cases[] = {
      {"ReadableByGroup", 0640, "mode 0640"},
      {"ReadableByOthers", 0604, "mode 0604"},
      {"WritableByGroup", 0620, "mode 0620"},
  };
  for (const refused_case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(keys_path_, "openai=sk-1\n", c.mode);
    auto daemon = start_daemon({}, false);
    EXPECT_EQ(daemon->wait_exit(TEST_TIMEOUT_MS), 1);
    const std::string error = daemon->stderr_text();
    EXPECT_NE(error.find(keys_path_), std::string::npos) << error;
    EXPECT_NE(error.find(c.shown), std::string::npos) << error;
  }
  // A folder in the file's place is no keys file either.
  ASSERT_EQ(unlink(keys_path_.c_str()), 0);
  ASSERT_EQ(mkdir(keys_path_.c_str(), 0700), 0);
  auto daemon = start_daemon({}, false);
  EXPECT_EQ(daemon->wait_exit(TEST_TIMEOUT_MS), 1);
  EXPECT_NE(daemon->stderr_text().find("is not a regular file"),
            std::string::npos);
}

TEST_F(KeysTest, RequestTokenWinsThenCredentialsThenFile)
{
  write_file(keys_path_, "openai=sk-file-openai\nanthropic=sk-file-ant\n");
  temp_dir credentials;
  write_file(credentials.path() + "/openai", "sk-cred-openai\n");
  auto daemon = start_daemon({{"CREDENTIALS_DIRECTORY", credentials.path()}});
  ASSERT_TRUE(daemon);
  EXPECT_EQ(credential_for(*daemon, "openai"), "Bearer sk-cred-openai");
  EXPECT_EQ(credential_for(*daemon, "anthropic"), "sk-file-ant");
  EXPECT_EQ(credential_for(*daemon, "openai", "sk-client"), "Bearer sk-client");
  // A row without a key goes without a credential, as before.
  EXPECT_EQ(credential_for(*daemon, "mistral"), "");
}

TEST_F(KeysTest, ChangedFileTakenAndBrokenFileKeepsKeys)
{
  write_file(keys_path_, "openai=sk-old\n");
  auto daemon = start_daemon();
  ASSERT_TRUE(daemon);
  EXPECT_EQ(credential_for(*daemon, "openai"), "Bearer sk-old");

  write_file(keys_path_, "# rotated\nopenai=sk-new\n");
  EXPECT_TRUE(poll_until(TEST_TIMEOUT_MS, [&] {
    return credential_for(*daemon, "openai") == "Bearer sk-new";
  }));

  // A broken file is reported and changes nothing.
  write_file(keys_path_, "openai sk-typo\n");
  EXPECT_TRUE(daemon->wait_for_stderr("keys file refused", TEST_TIMEOUT_MS));
  EXPECT_NE(daemon->stderr_text().find("line 1: expected ROW=VALUE"),
            std::string::npos);
  EXPECT_EQ(credential_for(*daemon, "openai"), "Bearer sk-new");
  // Nor does one opened to others.
  write_file(keys_path_, "openai=sk-leaked\n", 0644);
  EXPECT_TRUE(daemon->wait_for_stderr("mode 0644", TEST_TIMEOUT_MS));
  EXPECT_EQ(credential_for(*daemon, "openai"), "Bearer sk-new");
  // A removed file takes its keys away.
  ASSERT_EQ(unlink(keys_path_.c_str()), 0);
  EXPECT_TRUE(poll_until(TEST_TIMEOUT_MS, [&] {
    return credential_for(*daemon, "openai").empty();
  }));
}

// A first run: the daemon starts before any configuration folder exists,
// and "velto keys set" makes it. The key is in use at once, and velto says
// so; a daemon that reads another file has not taken it, and velto says that.
TEST_F(KeysTest, KeySetOnAFirstRunIsUsedAtOnce)
{
  struct first_run_case {
    const char *name;
    const char *made_before;  // folder under HOME made before the start
  };
  const first_run_case cases[] = {
      {"NoConfigFolder", nullptr},
      {"NoVeltodFolder", "/.config"},
  };
  for (const first_run_case &c : cases) {
    SCOPED_TRACE(c.name);
    daemon_config config;
    config.env = fake_->daemon_env();
    config.unset_env = {"XDG_CONFIG_HOME", "VELTOD_KEYS_FILE"};
    daemon_process daemon(config);
    if (c.made_before != nullptr) {
      ASSERT_EQ(mkdir((daemon.home() + c.made_before).c_str(), 0700), 0);
    }
    ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
    velto_call call;
    call.env = {{"HOME", daemon.home()}};
    call.args = {"keys", "set", "openai"};
    call.input = "sk-first-run\n";
    const velto_result set = run_velto(call);
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "stored the key for openai; veltod uses it now\n");
    EXPECT_EQ(credential_for(daemon, "openai"), "Bearer sk-first-run");
    EXPECT_EQ(credential_for(daemon, "anthropic", "sk-ant"), "sk-ant");

    call.args = {"status"};
    const velto_result status = run_velto(call);
    EXPECT_EQ(status.status, 0) << status.err;
    const size_t row = status.out.find("\nopenai ");
    ASSERT_NE(row, std::string::npos) << status.out;
    EXPECT_NE(status.out.substr(row, status.out.find('\n', row + 1) - row)
                  .find(" yes "),
              std::string::npos)
        << status.out;

    // The folder removed and made again: the watch follows it back.
    const std::string folder = daemon.home() + "/.config/veltod";
    ASSERT_EQ(unlink((folder + "/keys").c_str()), 0);
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    call.args = {"keys", "set", "openai"};
    call.input = "sk-second-run\n";
    EXPECT_EQ(run_velto(call).out,
              "stored the key for openai; veltod uses it now\n");
    EXPECT_EQ(credential_for(daemon, "openai"), "Bearer sk-second-run");
  }

  // The daemon reads the file the fixture names, velto writes the default.
  auto daemon = start_daemon();
  ASSERT_TRUE(daemon);
  velto_call call;
  call.env = {{"HOME", daemon->home()}};
  call.args = {"keys", "set", "openai"};
  call.input = "sk-elsewhere\n";
  const velto_result set = run_velto(call);
  EXPECT_EQ(set.status, 1);
  EXPECT_NE(set.err.find("veltod has not picked it up"), std::string::npos)
      << set.err;
  EXPECT_NE(set.err.find("VELTOD_KEYS_FILE="), std::string::npos) << set.err;
  EXPECT_EQ(credential_for(*daemon, "openai"), "");
}

TEST_F(KeysTest, SighupReadsTheCredentialsAgain)
{
  // The credentials directory is not watched: SIGHUP is what rereads it.
  temp_dir credentials;
  write_file(credentials.path() + "/groq", "gsk-before\n");
  auto daemon = start_daemon({{"CREDENTIALS_DIRECTORY", credentials.path()}});
  ASSERT_TRUE(daemon);
  EXPECT_EQ(credential_for(*daemon, "groq"), "Bearer gsk-before");
  write_file(credentials.path() + "/groq", "gsk-after\n");
  ASSERT_EQ(kill(daemon->pid(), SIGHUP), 0);
  ASSERT_TRUE(daemon->wait_for_stderr("reloaded on SIGHUP", TEST_TIMEOUT_MS));
  EXPECT_EQ(credential_for(*daemon, "groq"), "Bearer gsk-after");
  // A refused file fails the reload and keeps the keys.
  write_file(keys_path_, "groq=\n");
  write_file(credentials.path() + "/groq", "gsk-ignored\n");
  ASSERT_EQ(kill(daemon->pid(), SIGHUP), 0);
  ASSERT_TRUE(daemon->wait_for_stderr("failed: keys", TEST_TIMEOUT_MS));
  EXPECT_EQ(credential_for(*daemon, "groq"), "Bearer gsk-after");
}

TEST_F(KeysTest, NoKeyOrTokenInAnyOutput)
{
  const std::string key = "sk-daemon-secret-4711";
  const std::string token = "tok-client-secret-0815";
  write_file(keys_path_, "openai=" + key + "\nvelto=" + key + "\n");
  auto daemon = start_daemon();
  ASSERT_TRUE(daemon);

  // A provider that quotes the key in its error.
  fake_answer refusing;
  refusing.status = 401;
  refusing.body = R"({"error":{"message":"Incorrect API key: )" + key + "\"}}";
  ASSERT_TRUE(fake_->script("POST", CHAT_PATH, refusing));
  const request_outcome chat = send_request(
      *daemon, R"({"provider":"openai","messages":[{"role":"user",)"
               R"("content":"hello"}]})");
  ASSERT_EQ(chat.result, read_result::ok);
  EXPECT_EQ(chat.reply.find(key), std::string::npos) << chat.reply;

  // The backend echoing the daemon's key and a relayed command's token.
  fake_answer echoing;
  echoing.echo = true;
  echoing.body = R"({"seen":"{{request_body}}","key":")" + key + "\"}";
  ASSERT_TRUE(fake_->script("POST", "/api/chat", echoing));
  fake_answer echoing_body;
  echoing_body.echo = true;
  echoing_body.body = R"({"seen":"{{request_body}}"})";
  ASSERT_TRUE(fake_->script("POST", "/api/command", echoing_body));
  const request_outcome backend =
      send_request(*daemon, R"({"messages":[{"role":"user","content":"x"}]})");
  ASSERT_EQ(backend.result, read_result::ok);
  EXPECT_EQ(backend.reply.find(key), std::string::npos) << backend.reply;
  const request_outcome command =
      send_request(*daemon, R"({"command":"status","token":")" + token + "\"}");
  ASSERT_EQ(command.result, read_result::ok);
  // The client's own token comes back to it as the provider sent it.
  EXPECT_NE(command.reply.find(token), std::string::npos);

  // A chat whose provider echoes the client's own token, plainly, escaped,
  // or split over two events: the reply shows it to its owner, the audit
  // record never.
  const std::string escaped_token = "\\u0074ok-client-secret-0815";
  fake_answer echoing_token;
  echoing_token.body = R"({"choices":[{"message":{"content":")" + token + " " +
                       escaped_token + R"("}}]})";
  fake_answer splitting_token;
  splitting_token.chunks = {
      {event(R"({"choices":[{"index":0,"delta":{"content":"tok-client-"}}]})")},
      {event(
           R"({"choices":[{"index":0,"delta":{"content":"secret-0815"},"finish_reason":"stop"}]})") +
       event("[DONE]")}};
  for (const fake_answer *answer : {&echoing_token, &splitting_token}) {
    ASSERT_TRUE(fake_->script("POST", CHAT_PATH, *answer));
    const std::string request =
        R"({"provider":"openai","token":")" + token +
        R"(","messages":[{"role":"user","content":"x"}])" +
        (answer->chunks.empty() ? "}" : R"(,"stream":true})");
    const int fd = connect_to_daemon(daemon->socket_path());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(fd, encode_request_frame(request)));
    const frames got = read_frames(fd);
    close(fd);
    ASSERT_FALSE(got.payloads.empty());
    EXPECT_NE(got.payloads.back().find(token), std::string::npos)
        << got.payloads.back();
  }

  ASSERT_TRUE(daemon->wait_for_stderr("fd=", TEST_TIMEOUT_MS));
  EXPECT_EQ(daemon->stop(), 0);
  const std::string output = daemon->stderr_text();
  EXPECT_NE(output.find("DEBUG PROVIDER RESPONSE"), std::string::npos);
  // The records are there to be searched: one per chat.
  EXPECT_EQ(audit_record_lines(output).size(), 4u) << output;
  EXPECT_EQ(output.find(key), std::string::npos) << output;
  EXPECT_EQ(output.find(token), std::string::npos) << output;
  EXPECT_EQ(output.find(escaped_token), std::string::npos) << output;
}

// The daemon's key as a provider may quote it: with JSON escapes for some of
// its characters, which the raw answer bytes never show as the key.
constexpr const char *ECHOED_KEY = "sk-daemon-secret-4711";
constexpr const char *ESCAPED_KEY = R"(\u0073\u006b-daemon\u002dsecret-4711)";

struct echoed_key_case {
  const char *name;
  const char *provider;
  const char *path;
  int status;
  // The answer: one whole body, or the events of a stream (the request then
  // asks for one).
  std::vector<std::string> answer;
  bool is_stream;
  std::vector<std::string> deltas;  // the texts of the delta frames
  std::string reply;     // the reply, or the final frame; "": a transport error
  long drop_after = -1;  // the stream breaks off after this many events
};

// The key reaches no client in whatever form the provider quotes it: the
// text the client decodes shows the mask, in a whole reply, in the deltas
// (a key split over two events included) and in the final frame.
TEST_F(KeysTest, KeyQuotedEscapedOrSplitReachesNoClient)
{
  const std::string escaped = ESCAPED_KEY;
  const echoed_key_case cases[] = {
      {"EscapedInAnErrorBody",
       "openai",
       CHAT_PATH,
       401,
       {R"({"error":{"message":"Incorrect API key: )" + escaped + "\"}}"},
       false,
       {},
       content_reply(
           "Provider Error: { \"message\": \"Incorrect API key: ***\" }", 401)},
      {"EscapedInTheText",
       "openai",
       CHAT_PATH,
       200,
       {R"({"choices":[{"message":{"content":"your key: )" + escaped +
        R"(."}}]})"},
       false,
       {},
       R"({"content":"your key: ***."})"},
      {"EscapedInARelayedAnswer",
       "velto",
       "/api/chat",
       200,
       {R"({"message":")" + escaped + R"(","done":true})"},
       false,
       {},
       R"({"message":"***","done":true})"},
      {"SplitOverTwoEvents",
       "openai",
       CHAT_PATH,
       200,
       {event(
            R"({"choices":[{"index":0,"delta":{"content":"key: sk-daemon-"}}]})"),
        event(
            R"({"choices":[{"index":0,"delta":{"content":"secret-4711 ok"},"finish_reason":"stop"}]})"),
        event("[DONE]")},
       true,
       {"key: ", "*** ok"},
       R"({"content":"key: *** ok","finish_reason":"stop"})"},
      {"EscapedInAnEvent",
       "openai",
       CHAT_PATH,
       200,
       {event(R"({"choices":[{"index":0,"delta":{"content":")" + escaped +
              R"("},"finish_reason":"stop"}]})"),
        event("[DONE]")},
       true,
       {"***"},
       R"({"content":"***","finish_reason":"stop"})"},
      // A tail that might have begun the key waits for the next event, and
      // goes out whole once it shows the key does not follow.
      {"HeldTailShownWhenNoKeyFollows",
       "anthropic",
       "/v1/messages",
       200,
       {anthropic_event(
            "content_block_start",
            R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
        anthropic_event(
            "content_block_delta",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"so sk-dae"}})"),
        anthropic_event(
            "content_block_delta",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"mon"}})"),
        anthropic_event(
            "content_block_delta",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"s, sk-d"}})"),
        anthropic_event("message_stop", R"({"type":"message_stop"})")},
       true,
       {"so ", "sk-daemons, ", "sk-d"},
       R"({"content":"so sk-daemons, sk-d"})"},
      // A stream that breaks off shows the held tail before its error.
      {"HeldTailShownWhenTheStreamBreaksOff",
       "openai",
       CHAT_PATH,
       200,
       {event(R"({"choices":[{"index":0,"delta":{"content":"so sk-dae"}}]})"),
        event(R"({"choices":[{"index":0,"delta":{"content":"never sent"}}]})")},
       true,
       {"so ", "sk-dae"},
       "",
       1},
  };
  write_file(keys_path_, std::string("openai=") + ECHOED_KEY + "\nvelto=" +
                             ECHOED_KEY + "\nanthropic=" + ECHOED_KEY + "\n");
  auto daemon = start_daemon();
  ASSERT_TRUE(daemon);
  for (const echoed_key_case &c : cases) {
    SCOPED_TRACE(c.name);
    fake_answer answer;
    answer.status = c.status;
    answer.drop_after = c.drop_after;
    if (c.is_stream)
      for (const std::string &piece : c.answer)
        answer.chunks.push_back({piece});
    else
      answer.body = c.answer[0];
    ASSERT_TRUE(fake_->script("POST", c.path, answer));
    std::string request = std::string(R"({"provider":")") + c.provider +
                          R"(","messages":[{"role":"user","content":"q"}])";
    request += c.is_stream ? R"(,"stream":true})" : "}";
    const int fd = connect_to_daemon(daemon->socket_path());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(fd, encode_request_frame(request)));
    const frames got = read_frames(fd);
    close(fd);
    EXPECT_EQ(got.end, read_result::closed);
    std::vector<std::string> want;
    for (const std::string &text : c.deltas) want.push_back(delta_of(text));
    want.push_back(c.reply);
    if (c.reply.empty() && !got.payloads.empty()) {
      EXPECT_TRUE(is_transport_error(got.payloads.back()));
      want.back() = got.payloads.back();
    }
    EXPECT_EQ(got.payloads, want);

    // Served as usual afterwards, on the same row and on another.
    for (const char *provider : {c.provider, "mistral"})
      EXPECT_TRUE(served_as_usual(*daemon, provider)) << provider;
  }
  EXPECT_EQ(daemon->stop(), 0);
  // The debug dumps and the audit records show the mask too.
  const std::string output = daemon->stderr_text();
  EXPECT_EQ(output.find(ECHOED_KEY), std::string::npos) << output;
  EXPECT_EQ(output.find(escaped), std::string::npos) << output;
}

}  // namespace
