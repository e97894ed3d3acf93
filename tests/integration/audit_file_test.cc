// The audit file (VELTOD_AUDIT_FILE): records an operator can keep, in every
// mode, renewed by SIGHUP after a rotation, each one line of valid UTF-8
// JSON, prompt and response cut to VELTOD_AUDIT_MAX_TEXT.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/daemon_process.h"
#include "support/fake_provider_suite.h"
#include "support/replies.h"
#include "support/run_as_nobody.h"
#include "support/strict_json.h"
#include "support/temp_dir.h"

namespace {

// A chat to openai whose prompt is the one message's content (inside a JSON
// string, so escapes and raw bytes stand as given).
std::string chat_request(const std::string &content_json)
{
  return R"({"provider":"openai","token":"sk-1","model":"gpt-x",)"
         R"("messages":[{"role":"user","content":")" +
         content_json + R"("}]})";
}

constexpr const char *ANSWER =
    R"({"choices":[{"message":{"content":"Hello there"}}],)"
    R"("usage":{"prompt_tokens":4,"completion_tokens":2}})";

// The lines of the file, each checked to be one strict JSON object in valid
// UTF-8.
std::vector<std::string> record_lines(const std::string &path)
{
  std::vector<std::string> lines;
  const std::string text = read_file_text(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "unterminated line in " << path;
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    EXPECT_TRUE(is_valid_utf8(line.data(), line.size())) << line;
    EXPECT_TRUE(is_strict_json(line.data(), line.size())) << line;
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The member's text ("<absent>" when missing): strings without quotes,
// anything else in plain JSON.
std::string member(const std::string &record, const char *key)
{
  json_object *parsed = json_tokener_parse(record.c_str());
  json_object *value = nullptr;
  std::string text = "<absent>";
  if (json_object_object_get_ex(parsed, key, &value))
    text = json_object_is_type(value, json_type_string)
               ? json_object_get_string(value)
               : json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
  json_object_put(parsed);
  return text;
}

// A daemon that detached: found through the socket's peer credentials,
// stopped with SIGTERM, killed if a test ends early.
struct detached_daemon {
  pid_t pid = -1;
  std::string socket_path;

  explicit detached_daemon(std::string path) : socket_path(std::move(path))
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
    ucred peer{};
    socklen_t len = sizeof peer;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) ==
            0 &&
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0)
      pid = peer.pid;
    close(fd);
  }
  ~detached_daemon()
  {
    if (pid > 0) kill(pid, SIGKILL);
  }
  // SIGTERM, then true once its socket file is gone.
  bool stop()
  {
    if (pid <= 0 || kill(pid, SIGTERM) != 0) return false;
    pid = -1;
    return poll_until(TEST_TIMEOUT_MS, [this] {
      return access(socket_path.c_str(), F_OK) != 0;
    });
  }
};

class AuditFileTest : public fake_provider_suite {
 protected:
  void SetUp() override
  {
    fake_provider_suite::SetUp();
    fake_answer answer;
    answer.body = ANSWER;
    ASSERT_TRUE(fake_->script("POST", "/v1/chat/completions", answer));
  }

  daemon_config config_with(std::vector<std::string> args,
                            const std::string &audit_path)
  {
    daemon_config config;
    config.args = std::move(args);
    config.env = fake_->daemon_env();
    config.env.emplace_back("VELTOD_AUDIT_FILE", audit_path);
    return config;
  }

  static void chat(const daemon_process &daemon, const std::string &content)
  {
    EXPECT_EQ(
        send_request(daemon, chat_request(content)).reply,
        R"({"content":"Hello there","usage":{"input_tokens":4,"output_tokens":2}})");
  }

  temp_dir dir_;
};

// Daemon mode keeps no standard error at all: the file is where records go.
// It is made private, and a later daemon appends to it.
TEST_F(AuditFileTest, DaemonModeAppendsToAPrivateFile)
{
  const std::string path = dir_.path() + "/audit.log";
  for (const char *prompt : {"first", "second"}) {
    SCOPED_TRACE(prompt);
    daemon_process daemon(config_with({}, path));
    ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
    detached_daemon detached(daemon.socket_path());
    ASSERT_GT(detached.pid, 0);
    chat(daemon, prompt);
    EXPECT_TRUE(detached.stop());
  }
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::vector<std::string> lines = record_lines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(member(lines[0], "prompt"), "first");
  EXPECT_EQ(member(lines[1], "prompt"), "second");
  EXPECT_EQ(member(lines[1], "response"), "Hello there");
  EXPECT_EQ(member(lines[1], "usage"), R"({"token_in":4,"token_out":2})");
  EXPECT_EQ(member(lines[1], "truncated"), "<absent>");
}

// Both destinations at once: -g writes to standard error as before.
TEST_F(AuditFileTest, StandardErrorAndFileGetTheSameRecords)
{
  const std::string path = dir_.path() + "/audit.log";
  daemon_process daemon(config_with({"-g"}, path));
  ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
  chat(daemon, "both");
  EXPECT_EQ(daemon.stop(), 0);
  const std::vector<std::string> in_file = record_lines(path);
  ASSERT_EQ(in_file.size(), 1u);
  EXPECT_EQ(audit_record_lines(daemon.stderr_text()), in_file);
}

// logrotate's way: the file is renamed, then SIGHUP. Records written before
// the signal are in the old file, those after it in a new one at the path;
// none is lost.
TEST_F(AuditFileTest, SighupAfterARenameStartsANewFile)
{
  const std::string path = dir_.path() + "/audit.log";
  const std::string rotated = path + ".1";
  daemon_process daemon(config_with({"-f"}, path));
  ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
  for (const char *prompt : {"one", "two"}) chat(daemon, prompt);
  ASSERT_EQ(rename(path.c_str(), rotated.c_str()), 0);
  chat(daemon, "three");  // still to the file already open
  ASSERT_EQ(kill(daemon.pid(), SIGHUP), 0);
  ASSERT_TRUE(
      daemon.wait_for_stderr("veltod: reloaded on SIGHUP: audit file, trust "
                             "store, providers, keys, prices, limits\n",
                             TEST_TIMEOUT_MS))
      << daemon.stderr_text();
  for (const char *prompt : {"four", "five"}) chat(daemon, prompt);
  EXPECT_EQ(daemon.stop(), 0);

  std::vector<std::string> prompts;
  for (const std::string &line : record_lines(rotated))
    prompts.push_back(member(line, "prompt"));
  EXPECT_EQ(prompts, (std::vector<std::string>{"one", "two", "three"}));
  prompts.clear();
  for (const std::string &line : record_lines(path))
    prompts.push_back(member(line, "prompt"));
  EXPECT_EQ(prompts, (std::vector<std::string>{"four", "five"}));
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A reopen that fails keeps the file already open and says so; the daemon
// serves on.
TEST_F(AuditFileTest, FailedReopenKeepsTheOpenFile)
{
  temp_dir other;
  const std::string path = other.path() + "/audit.log";
  daemon_process daemon(config_with({"-f"}, path));
  ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
  const std::string moved = dir_.path() + "/moved";
  ASSERT_EQ(rename(other.path().c_str(), moved.c_str()), 0);
  ASSERT_EQ(kill(daemon.pid(), SIGHUP), 0);
  ASSERT_TRUE(
      daemon.wait_for_stderr("veltod: reloaded on SIGHUP: trust store, "
                             "providers, keys, prices, limits; failed: "
                             "audit file\n",
                             TEST_TIMEOUT_MS))
      << daemon.stderr_text();
  EXPECT_NE(daemon.stderr_text().find("Warning: cannot reopen the audit file " +
                                      path + ": No such file or directory\n"),
            std::string::npos)
      << daemon.stderr_text();
  chat(daemon, "kept");
  EXPECT_EQ(daemon.stop(), 0);
  const std::vector<std::string> lines = record_lines(moved + "/audit.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(member(lines[0], "prompt"), "kept");
}

struct cut_case {
  const char *name;
  const char *max_text;  // VELTOD_AUDIT_MAX_TEXT, null: the default
  const char *content;   // the prompt, inside a JSON string
  const char *prompt;    // the record's prompt
  const char *response;  // the record's response
  const char *truncated;
};

// "Hello there" is 11 bytes; "\u00e9" is 2 bytes in UTF-8, "\u20ac" 3.
const cut_case cut_cases[] = {
    {"DefaultKeepsShortTexts", nullptr, "short", "short", "Hello there",
     "<absent>"},
    {"BothCutAtTheLimit", "5", "abcdefgh", "abcde", "Hello", "true"},
    {"ResponseOnlyCut", "8", "abc", "abc", "Hello th", "true"},
    {"WholeAtExactlyTheLimit", "11", "abc", "abc", "Hello there", "<absent>"},
    // A two-byte character across the limit stays out whole.
    {"CutBeforeASplitCharacter", "4", "abc\\u00e9", "abc", "Hell", "true"},
    {"CutBeforeAThreeByteCharacter", "5", "ab\\u20acd", "ab\\u20ac", "Hello",
     "true"},
    {"ZeroMeansNoLimit", "0", "abcdefgh", "abcdefgh", "Hello there",
     "<absent>"},
};

TEST_F(AuditFileTest, PromptAndResponseCutAtACharacterBoundary)
{
  for (const cut_case &c : cut_cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.path() + "/" + c.name + ".log";
    daemon_config config = config_with({"-f"}, path);
    if (c.max_text != nullptr)
      config.env.emplace_back("VELTOD_AUDIT_MAX_TEXT", c.max_text);
    daemon_process daemon(config);
    ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
    chat(daemon, c.content);
    EXPECT_EQ(daemon.stop(), 0);
    const std::vector<std::string> lines = record_lines(path);
    ASSERT_EQ(lines.size(), 1u);
    json_object *expected_prompt =
        json_tokener_parse(("\"" + std::string(c.prompt) + "\"").c_str());
    EXPECT_EQ(member(lines[0], "prompt"),
              json_object_get_string(expected_prompt));
    json_object_put(expected_prompt);
    EXPECT_EQ(member(lines[0], "response"), c.response);
    EXPECT_EQ(member(lines[0], "truncated"), c.truncated);
  }
}

// A 2 MiB prompt gives a record of about the limit, not of the prompt.
TEST_F(AuditFileTest, LargePromptGivesABoundedRecord)
{
  const std::string path = dir_.path() + "/audit.log";
  daemon_process daemon(config_with({"-f"}, path));
  ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
  chat(daemon, std::string(2 << 20, 'x'));
  EXPECT_EQ(daemon.stop(), 0);
  const std::vector<std::string> lines = record_lines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].size(), 65536u + 1024u);
  EXPECT_EQ(member(lines[0], "prompt"), std::string(65536, 'x'));
  EXPECT_EQ(member(lines[0], "truncated"), "true");
}

}  // namespace

namespace {

// Reads what the FIFO holds now (non-blocking read end).
std::string read_available(int fd)
{
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

size_t count_of(const std::string &text, const std::string &needle)
{
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1))
    count++;
  return count;
}

size_t count_lines(const std::string &text)
{
  size_t lines = 0;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  return lines;
}

// A FIFO whose reader stalls: the records it cannot take wait in a bounded
// queue, the rest are dropped and counted, and one warning per burst says
// how many once the reader has caught up.
TEST_F(AuditFileTest, StalledReaderDropsAreReportedOncePerBurst)
{
  const std::string path = dir_.path() + "/audit.fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  daemon_process daemon(config_with({"-f"}, path));
  ASSERT_TRUE(daemon.start()) << daemon.stderr_text();

  // About 60 KiB a record: the pipe and the 1 MiB queue take fewer than 20.
  constexpr size_t CHATS = 30;
  std::string received;
  for (int burst = 1; burst <= 2; burst++) {
    SCOPED_TRACE(burst);
    for (size_t i = 0; i < CHATS; i++) chat(daemon, std::string(60000, 'p'));
    // Nothing said while the burst goes on.
    EXPECT_EQ(count_of(daemon.stderr_text(), "audit records dropped"),
              static_cast<size_t>(burst - 1));
    std::string err;
    ASSERT_TRUE(poll_until(TEST_TIMEOUT_MS, [&] {
      received += read_available(reader);
      err = daemon.stderr_text();
      return count_of(err, "audit records dropped") ==
             static_cast<size_t>(burst);
    })) << err;
    // The queue has drained into the FIFO: the rest of the burst is there.
    received += read_available(reader);
    const size_t delivered = count_lines(received);
    EXPECT_LT(delivered, CHATS);
    const std::string expected =
        "Warning: " + std::to_string(CHATS - delivered) +
        " audit records dropped: the audit file could not take them (its "
        "queue was full)\n";
    // The count of this burst alone.
    EXPECT_NE(err.find(expected), std::string::npos) << err;
    received.clear();
  }
  close(reader);
  EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace

namespace {

std::string sse_event(const std::string &data)
{
  return "data: " + data + "\n\n";
}

// A streamed chat whose client leaves (Ctrl-C) after the first delta: the
// provider was called and bills it, so it has a record, with the text that
// arrived and "outcome": "abandoned".
TEST_F(AuditFileTest, AbandonedStreamStillGetsItsRecord)
{
  fake_answer answer;
  answer.chunks = {
      {sse_event(R"({"choices":[{"index":0,"delta":{"content":"half "}}]})")},
      {sse_event(R"({"choices":[{"index":0,"delta":{"content":"way"}}]})") +
           sse_event("[DONE]"),
       0, true}};
  ASSERT_TRUE(fake_->script("POST", "/v1/chat/completions", answer));
  const std::string path = dir_.path() + "/audit.log";
  daemon_process daemon(config_with({"-f"}, path));
  ASSERT_TRUE(daemon.start()) << daemon.stderr_text();

  const int fd = connect_to_daemon(daemon.socket_path());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_all(
      fd,
      encode_request_frame(
          R"({"provider":"openai","token":"t","model":"gpt-x","stream":true,)"
          R"("messages":[{"role":"user","content":"tell me"}]})")));
  std::string first;
  ASSERT_EQ(read_reply_frame(fd, &first, TEST_TIMEOUT_MS), read_result::ok);
  EXPECT_EQ(first, R"({"delta":"half "})");
  close(fd);
  ASSERT_TRUE(poll_until(TEST_TIMEOUT_MS,
                         [&] { return record_lines(path).size() == 1; }));
  fake_->release();
  EXPECT_EQ(daemon.stop(), 0);

  const std::vector<std::string> lines = record_lines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(member(lines[0], "prompt"), "tell me");
  EXPECT_EQ(member(lines[0], "response"), "half ");
  EXPECT_EQ(member(lines[0], "status_code"), "200");
  EXPECT_EQ(member(lines[0], "outcome"), "abandoned");
}

// A prompt holding bytes that are not UTF-8 still gives a record that is
// valid UTF-8 JSON (record_lines checks every line).
// A request that is not valid UTF-8 is closed before it is read, so it has
// no record; a lone surrogate escape in a prompt, and a byte of a provider's
// text that starts no character, stand as U+FFFD.
TEST_F(AuditFileTest, RecordsAreValidUtf8WhateverWasSent)
{
  const std::string path = dir_.path() + "/audit.log";
  daemon_process daemon(config_with({"-f"}, path));
  ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
  for (const char *content : {"bad \xff byte", "cut \xe2\x82", "\xc0\xaf"}) {
    SCOPED_TRACE(content);
    EXPECT_EQ(send_request(daemon, chat_request(content)).result,
              read_result::closed);
  }
  send_request(daemon, chat_request("lone \\ud800 surrogate"));
  fake_answer not_json;
  not_json.body = "bad \xff text";
  ASSERT_TRUE(fake_->script("POST", "/v1/chat/completions", not_json));
  send_request(daemon, chat_request("q"));
  EXPECT_EQ(daemon.stop(), 0);
  const std::vector<std::string> lines = record_lines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(member(lines[0], "prompt"), "lone \xef\xbf\xbd surrogate");
  EXPECT_EQ(member(lines[0], "response"), "Hello there");
  EXPECT_EQ(member(lines[1], "response"), "bad \xef\xbf\xbd text");
}

}  // namespace

namespace {

// What another user may leave at the audit file's path, in a folder both
// can write to.
enum class planted : unsigned char {
  link_to_a_file,  // a symbolic link to a file of the daemon's user
  dangling_link,   // a symbolic link to a path where nothing is yet
  foreign_file,    // a file of another user (nobody)
  group_writable,  // a file of the daemon's user that its group may write
};

struct planted_case {
  const char *name;
  planted what;
  const char *shown;  // in the refusal, after the path
};

const planted_case planted_cases[] = {
    {"LinkToAFile", planted::link_to_a_file, " is a symbolic link"},
    {"DanglingLink", planted::dangling_link, " is a symbolic link"},
    {"AnotherUsersFile", planted::foreign_file,
     " is owned by uid 65534, not by the daemon's user"},
    {"WritableByGroup", planted::group_writable,
     " has mode 0620: group and others must not write to it (chmod go-w "},
};

class AuditFileRefusalTest : public AuditFileTest {
 protected:
  // Leaves what at path; false when it cannot be made here.
  bool plant(planted what, const std::string &path)
  {
    target_ = dir_.path() + "/elsewhere";
    unlink(target_.c_str());
    switch (what) {
      case planted::link_to_a_file:
        return write_file_text(target_, "") &&
               symlink(target_.c_str(), path.c_str()) == 0;
      case planted::dangling_link:
        return symlink(target_.c_str(), path.c_str()) == 0;
      case planted::foreign_file:
        return geteuid() == 0 && write_file_text(path, "") &&
               chown(path.c_str(), NOBODY_ID, NOBODY_ID) == 0;
      case planted::group_writable:
        return write_file_text(path, "") && chmod(path.c_str(), 0620) == 0;
    }
    return false;
  }

  // What was planted got no record, and a link made no file.
  void expect_untouched(planted what, const std::string &path)
  {
    struct stat info {};
    if (what == planted::dangling_link)
      EXPECT_NE(lstat(target_.c_str(), &info), 0);
    else
      EXPECT_EQ(
          read_file_text(what == planted::link_to_a_file ? target_ : path), "");
  }

  // A chat to the row of the records before and to another, each recorded
  // in the file at path.
  static void expect_served_into(const daemon_process &daemon,
                                 const std::string &path)
  {
    const size_t before = record_lines(path).size();
    chat(daemon, "served");
    EXPECT_EQ(
        send_request(daemon,
                     R"({"provider":"mistral","token":"sk-1","messages":[)"
                     R"({"role":"user","content":"also served"}]})")
            .reply,
        R"({"content":"Hello there","usage":{"input_tokens":4,"output_tokens":2}})");
    const std::vector<std::string> lines = record_lines(path);
    ASSERT_EQ(lines.size(), before + 2) << path;
    EXPECT_EQ(member(lines[before], "prompt"), "served");
    EXPECT_EQ(member(lines[before + 1], "provider"), "mistral");
  }

  std::string target_;
};

// Records hold prompts and answers: a file at the path that another user
// could have put there, could read along or could write to stops the start.
// Once it is gone, the daemon starts and makes its own file.
TEST_F(AuditFileRefusalTest, FileAnotherUserCouldReachStopsTheStart)
{
  const std::string path = dir_.path() + "/audit.log";
  for (const planted_case &c : planted_cases) {
    SCOPED_TRACE(c.name);
    if (!plant(c.what, path)) {
      ASSERT_EQ(c.what, planted::foreign_file) << strerror(errno);
      continue;  // another user's file needs root to make
    }
    daemon_process refused(config_with({"-f"}, path));
    EXPECT_FALSE(refused.start());
    EXPECT_EQ(refused.wait_exit(TEST_TIMEOUT_MS), 1);
    EXPECT_NE(refused.stderr_text().find("Error: audit file refused: " + path +
                                         c.shown),
              std::string::npos)
        << refused.stderr_text();
    expect_untouched(c.what, path);

    ASSERT_EQ(unlink(path.c_str()), 0);
    daemon_process daemon(config_with({"-f"}, path));
    ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
    expect_served_into(daemon, path);
    EXPECT_EQ(daemon.stop(), 0);
    struct stat info {};
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
  // A file others may only read is the operator's choice.
  ASSERT_TRUE(write_file_text(path, ""));
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  daemon_process daemon(config_with({"-f"}, path));
  ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
  expect_served_into(daemon, path);
  EXPECT_EQ(daemon.stop(), 0);
}

// The same at a SIGHUP reopen after a rotation: the file is refused with a
// warning and records go on into the file already open; once the path is
// clear, the next SIGHUP starts a new file there.
TEST_F(AuditFileRefusalTest, FileAnotherUserCouldReachKeepsTheOpenFile)
{
  const std::string path = dir_.path() + "/audit.log";
  daemon_process daemon(config_with({"-f"}, path));
  ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
  // SIGHUP, then what the daemon wrote from the signal to its reload line.
  size_t seen = 0;
  const auto reload = [&] {
    EXPECT_EQ(kill(daemon.pid(), SIGHUP), 0);
    std::string said;
    EXPECT_TRUE(poll_until(TEST_TIMEOUT_MS, [&] {
      said = daemon.stderr_text().substr(seen);
      return said.find("veltod: reloaded on SIGHUP: ") != std::string::npos;
    })) << said;
    seen += said.size();
    return said;
  };
  int round = 0;
  for (const planted_case &c : planted_cases) {
    SCOPED_TRACE(c.name);
    const std::string rotated = path + "." + std::to_string(++round);
    ASSERT_EQ(rename(path.c_str(), rotated.c_str()), 0);
    if (!plant(c.what, path)) {
      ASSERT_EQ(c.what, planted::foreign_file) << strerror(errno);
      ASSERT_EQ(rename(rotated.c_str(), path.c_str()), 0);
      continue;
    }
    std::string said = reload();
    EXPECT_NE(said.find("Warning: audit file refused, the open one kept: " +
                        path + c.shown),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("; failed: audit file\n"), std::string::npos) << said;
    expect_served_into(daemon, rotated);
    expect_untouched(c.what, path);

    ASSERT_EQ(unlink(path.c_str()), 0);
    said = reload();
    EXPECT_EQ(said.find("failed"), std::string::npos) << said;
    expect_served_into(daemon, path);
  }
  EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
