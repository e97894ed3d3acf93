// The benchmark's tools against the real pieces, with counts small enough
// for every build: load_client drives the real veltod (built-in list, and
// chats through the fake provider) and the echo server, and must count what
// it gets correctly, since the benchmark's verdicts rest on its counts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/fake_provider.h"
#include "support/replies.h"
#include "support/temp_dir.h"

namespace {

// What one run of load_client came to: its exit status and the fields of
// its RESULT line.
struct load_outcome {
  int status = -1;
  std::string output;

  // The value of "name=" in the RESULT line, or -1.
  long field(const std::string &name) const
  {
    const size_t line = output.find("RESULT ");
    if (line == std::string::npos) return -1;
    const size_t at = output.find(" " + name + "=", line);
    if (at == std::string::npos) return -1;
    return strtol(output.c_str() + at + name.size() + 2, nullptr, 10);
  }
};

bool write_text(const std::string &path, const std::string &text)
{
  FILE *file = fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool good = fwrite(text.data(), 1, text.size(), file) == text.size();
  return fclose(file) == 0 && good;
}

// Runs load_client with one request payload and one expected reply.
load_outcome run_load_client(const temp_dir &dir, const std::string &socket,
                             const std::string &request,
                             const std::string &expected, int concurrency,
                             int count)
{
  load_outcome outcome;
  const std::string request_file = dir.path() + "/request.json";
  const std::string expect_file = dir.path() + "/expect.json";
  if (!write_text(request_file, request) || !write_text(expect_file, expected))
    return outcome;
  const std::string command =
      std::string(LOAD_CLIENT_BINARY) + " --socket " + socket + " --request " +
      request_file + " --expect " + expect_file + " --concurrency " +
      std::to_string(concurrency) + " --count " + std::to_string(count) +
      " --timeout-ms " + std::to_string(TEST_TIMEOUT_MS);
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return outcome;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    outcome.output.append(buffer, got);
  const int wait_status = pclose(pipe);
  if (WIFEXITED(wait_status)) outcome.status = WEXITSTATUS(wait_status);
  return outcome;
}

// The echo server on a socket in dir, stopped (and its exit checked) at the
// end of the test.
class echo_server_process {
 public:
  explicit echo_server_process(const std::string &socket) : socket_(socket)
  {
    pid_ = fork();
    if (pid_ == 0) {
      execl(ECHO_SERVER_BINARY, ECHO_SERVER_BINARY, "--socket", socket.c_str(),
            static_cast<char *>(nullptr));
      _exit(127);
    }
  }
  ~echo_server_process()
  {
    if (pid_ > 0) stop();
  }
  echo_server_process(const echo_server_process &) = delete;
  echo_server_process &operator=(const echo_server_process &) = delete;

  bool wait_ready() const
  {
    struct stat info {};
    return pid_ > 0 && poll_until(TEST_TIMEOUT_MS, [&] {
             return stat(socket_.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
           });
  }
  // Exit status after SIGTERM, or -1.
  int stop()
  {
    kill(pid_, SIGTERM);
    int status = 0;
    const pid_t waited = waitpid(pid_, &status, 0);
    pid_ = -1;
    return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

constexpr int COUNT = 300;
constexpr int CONCURRENCY = 16;

TEST(LoadSmokeTest, EchoServerRepliesAreCountedByWhatCame)
{
  temp_dir dir;
  const std::string socket = dir.path() + "/echo.sock";
  echo_server_process echo(socket);
  ASSERT_TRUE(echo.wait_ready());

  struct count_case {
    const char *name;
    std::string socket;
    const char *expected;
    long ok, differing, errors;
  };
  const count_case cases[] = {
      {"Matching", socket, BUILTIN_LIST, COUNT, 0, 0},
      // A client that never compared would call these matching.
      {"Differing", socket, R"({"models":["other"]})", 0, COUNT, 0},
      {"NoServer", dir.path() + "/absent.sock", BUILTIN_LIST, 0, 0, COUNT},
  };
  for (const count_case &c : cases) {
    SCOPED_TRACE(c.name);
    const load_outcome got =
        run_load_client(dir, c.socket, R"({"list_models":true})", c.expected,
                        CONCURRENCY, COUNT);
    EXPECT_EQ(got.field("count"), COUNT) << got.output;
    EXPECT_EQ(got.field("ok"), c.ok) << got.output;
    EXPECT_EQ(got.field("differing"), c.differing);
    EXPECT_EQ(got.field("errors"), c.errors);
    EXPECT_EQ(got.status, c.ok == COUNT ? 0 : 1);
  }
  EXPECT_EQ(echo.stop(), 0);
}

TEST(LoadSmokeTest, DaemonListsAndChatsAllMatch)
{
  fake_provider fake;
  ASSERT_TRUE(fake.start());
  fake_answer answer;
  answer.body =
      R"({"choices":[{"message":{"role":"assistant","content":"hi"}}]})";
  ASSERT_TRUE(fake.script("POST", "/v1/chat/completions", answer));
  daemon_config config;
  config.env = fake.daemon_env();
  daemon_process daemon(config);
  ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
  temp_dir dir;

  const load_outcome lists =
      run_load_client(dir, daemon.socket_path(), R"({"list_models":true})",
                      BUILTIN_LIST, CONCURRENCY, COUNT);
  EXPECT_EQ(lists.status, 0) << lists.output;
  EXPECT_EQ(lists.field("ok"), COUNT);

  const int chats = COUNT / 2;
  const load_outcome answered = run_load_client(
      dir, daemon.socket_path(),
      R"({"provider":"openai","token":"t","messages":[{"role":"user","content":"hello"}]})",
      R"({"content":"hi"})", CONCURRENCY, chats);
  EXPECT_EQ(answered.status, 0) << answered.output;
  EXPECT_EQ(answered.field("ok"), chats);
  EXPECT_EQ(fake.requests().size(), static_cast<size_t>(chats));
  EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
