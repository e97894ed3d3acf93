// Daemon mode: detaching and the syslog channel. The test provides the
// syslog receiver itself: a datagram socket bound at /dev/log inside a
// private mount namespace, so the machine's own /dev/log is never touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/replies.h"
#include "support/temp_dir.h"

namespace {

// In the child, before veltod runs: a private /dev holding only the device
// nodes the daemon opens and the receiver, bound at /dev/log.
bool private_dev_with_receiver(int receiver)
{
  struct node {
    const char *path;
    unsigned minor;
  };
  static const node nodes[] = {{"/dev/null", 3},
                               {"/dev/zero", 5},
                               {"/dev/random", 8},
                               {"/dev/urandom", 9}};
  if (unshare(CLONE_NEWNS) != 0) return perror("unshare"), false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return perror("mount private"), false;
  if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
    return perror("mount /dev"), false;
  for (const node &n : nodes) {
    if (mknod(n.path, S_IFCHR | 0666, makedev(1, n.minor)) != 0)
      return perror("mknod"), false;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, "/dev/log");
  if (bind(receiver, reinterpret_cast<sockaddr *>(&address), sizeof address) !=
      0)
    return perror("bind /dev/log"), false;
  return true;
}

// Collects syslog datagrams until one contains needle.
bool receive_until(int receiver, const std::string &needle,
                   std::vector<std::string> *lines)
{
  const long long deadline = monotonic_ms() + TEST_TIMEOUT_MS;
  for (;;) {
    const long long left = deadline - monotonic_ms();
    if (left <= 0) return false;
    pollfd watch{receiver, POLLIN, 0};
    if (poll(&watch, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[8192];
    const ssize_t count = recv(receiver, buffer, sizeof buffer, 0);
    if (count <= 0) continue;
    lines->emplace_back(buffer, static_cast<size_t>(count));
    if (lines->back().find(needle) != std::string::npos) return true;
  }
}

// "<30>Mon DD HH:MM:SS veltod[PID]: text": the pid, or -1.
pid_t tagged_pid(const std::string &line)
{
  const size_t tag = line.find(" veltod[");
  if (tag == std::string::npos) return -1;
  return static_cast<pid_t>(atol(line.c_str() + tag + 8));
}

std::string proc_field(pid_t pid, const char *file, const char *key)
{
  const std::string text =
      read_file_text("/proc/" + std::to_string(pid) + "/" + file);
  const size_t at = text.find(key);
  if (at == std::string::npos) return "";
  const size_t end = text.find('\n', at);
  return text.substr(at + strlen(key), end - at - strlen(key));
}

bool is_dev_null(pid_t pid, int fd)
{
  struct stat info {};
  const std::string path =
      "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  return stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode) &&
         info.st_rdev == makedev(1, 3);
}

bool wait_until_gone(const std::string &path)
{
  return poll_until(TEST_TIMEOUT_MS,
                    [&] { return access(path.c_str(), F_OK) != 0; });
}

// The detached daemon is nobody's child here: killed if a test ends early.
struct detached_daemon {
  pid_t pid = -1;
  ~detached_daemon()
  {
    if (pid > 0) kill(pid, SIGKILL);
  }
};

// Daemon mode with the syslog receiver in place; the starter's result is
// looked at by the test (wait_ready off).
daemon_config detached_config(int receiver)
{
  daemon_config config;
  config.args = {};
  config.wait_ready = false;
  config.child_setup = [receiver] {
    return private_dev_with_receiver(receiver);
  };
  return config;
}

// The detached daemon has exited (and nobody reaps it here, or it is gone).
bool wait_until_exited(pid_t pid)
{
  return poll_until(TEST_TIMEOUT_MS, [pid] {
    const std::vector<std::string> fields = proc_stat_fields(pid);
    return fields.empty() || fields[0] == "Z";
  });
}

TEST(DaemonModeTest, DetachesAndReportsThroughSyslog)
{
  const int receiver = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(receiver, 0);
  daemon_process starter(detached_config(receiver));
  ASSERT_TRUE(starter.start());
  const int status = starter.wait_exit(TEST_TIMEOUT_MS);
  if (status == CHILD_SETUP_FAILED) {
    close(receiver);
    GTEST_SKIP() << "no private mount namespace for a test syslog receiver: "
                 << starter.stderr_text();
  }
  // The starting command returns with status 0 only once the daemon serves:
  // the first connection attempt succeeds.
  ASSERT_EQ(status, 0) << starter.stderr_text();
  const int probe = connect_to_daemon(starter.socket_path());
  EXPECT_GE(probe, 0) << strerror(errno);
  if (probe >= 0) close(probe);

  std::vector<std::string> lines;
  const std::string ready = "Veltod ready on " + starter.socket_path();
  const bool got_ready = receive_until(receiver, ready, &lines);
  // The first line names the detached daemon: from here on it is killed
  // however the test ends.
  detached_daemon guard{lines.empty() ? -1 : tagged_pid(lines[0])};
  ASSERT_TRUE(got_ready);
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Daemon started successfully"), std::string::npos);
  const pid_t pid = guard.pid;
  ASSERT_GT(pid, 0) << lines[0];
  for (const std::string &line : lines) {
    // Facility daemon, priority info: 3 * 8 + 6.
    EXPECT_TRUE(line.starts_with("<30>")) << line;
    EXPECT_NE(line.find(" veltod[" + std::to_string(pid) + "]: "),
              std::string::npos)
        << line;
  }
  EXPECT_TRUE(lines.back().ends_with(ready)) << lines.back();

  // Session (field 6) and controlling terminal (field 7).
  const std::vector<std::string> fields = proc_stat_fields(pid);
  ASSERT_GE(fields.size(), 5u);
  EXPECT_NE(strtol(fields[3].c_str(), nullptr, 10),
            static_cast<long>(getsid(0)));
  EXPECT_EQ(strtol(fields[4].c_str(), nullptr, 10), 0)
      << "a controlling terminal";
  char cwd[64] = {};
  const std::string cwd_link = "/proc/" + std::to_string(pid) + "/cwd";
  EXPECT_GT(readlink(cwd_link.c_str(), cwd, sizeof cwd - 1), 0);
  EXPECT_STREQ(cwd, "/");
  EXPECT_EQ(proc_field(pid, "status", "Umask:\t"), "0000");
  for (int fd = 0; fd <= 2; fd++) EXPECT_TRUE(is_dev_null(pid, fd)) << fd;
  struct stat info {};
  ASSERT_EQ(stat(starter.socket_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(receive_until(receiver, "veltod: shutting down...", &lines));
  if (wait_until_gone(starter.socket_path())) {
    guard.pid = -1;
  } else {
    ADD_FAILURE() << "socket file not removed at shutdown";
  }
  EXPECT_EQ(starter.stderr_text(), "");
  close(receiver);
}

struct failure_case {
  const char *name;
  // Standard error of the starting process, exactly; "%s" is the socket path.
  // The syslog line carries the same text without "Error: " and "\n".
  const char *message;
  bool beside_a_live_daemon;  // HOME is that of a daemon already serving
  std::vector<std::pair<std::string, std::string>> env = {};
};

const failure_case failure_cases[] = {
    {"BindFails",
     "bind: No such file or directory\n",
     false,
     {{"HOME", "/nonexistent-veltod-home"}}},
    {"AlreadyRunning", "Error: veltod is already running on %s\n", true},
};

// A start-up failure after detaching: the starting process exits with status
// 1 and shows the reason, which syslog has too.
TEST(DaemonModeTest, FailureAfterDetachingReachesTheStarter)
{
  daemon_config live_config;
  live_config.args = {"-f"};
  daemon_process live(live_config);
  ASSERT_TRUE(live.start()) << live.stderr_text();
  for (const failure_case &c : failure_cases) {
    SCOPED_TRACE(c.name);
    const int receiver = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(receiver, 0);
    daemon_config config = detached_config(receiver);
    config.env = c.env;
    if (c.beside_a_live_daemon) config.env.emplace_back("HOME", live.home());
    daemon_process starter(config);
    ASSERT_TRUE(starter.start());
    const int status = starter.wait_exit(TEST_TIMEOUT_MS);
    if (status == CHILD_SETUP_FAILED) {
      close(receiver);
      GTEST_SKIP() << "no private mount namespace for a test syslog receiver";
    }
    EXPECT_EQ(status, 1);

    std::string expected = c.message;
    const size_t placeholder = expected.find("%s");
    if (placeholder != std::string::npos)
      expected.replace(placeholder, 2, starter.socket_path());
    EXPECT_EQ(starter.stderr_text(), expected);
    std::string logged = expected.substr(0, expected.size() - 1);
    if (logged.starts_with("Error: ")) logged.erase(0, 7);
    std::vector<std::string> lines;
    ASSERT_TRUE(receive_until(receiver, logged, &lines));
    // Facility daemon, priority err: 3 * 8 + 3.
    EXPECT_TRUE(lines.back().starts_with("<27>")) << lines.back();
    EXPECT_TRUE(lines.back().ends_with(": " + logged)) << lines.back();
    close(receiver);
  }
  // The live daemon kept its socket file and serves on.
  std::string reply;
  EXPECT_EQ(live.request(R"({"list_models":true})", &reply), read_result::ok);
  EXPECT_EQ(reply, BUILTIN_LIST);
  EXPECT_EQ(live.stop(), 0);
}

// A socket handed over to the starting process survives detaching; the
// daemon serves on it and leaves its file at shutdown.
TEST(DaemonModeTest, ServesAHandedOverSocketAfterDetaching)
{
  const int receiver = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(receiver, 0);
  temp_dir dir;
  const std::string path = dir.path() + "/activated.sock";
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(
      bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address),
      0);
  ASSERT_EQ(listen(listener, 16), 0);
  daemon_config config = detached_config(receiver);
  config.activation_fd = listener;
  daemon_process starter(config);
  ASSERT_TRUE(starter.start());
  close(listener);
  const int status = starter.wait_exit(TEST_TIMEOUT_MS);
  if (status == CHILD_SETUP_FAILED) {
    close(receiver);
    GTEST_SKIP() << "no private mount namespace for a test syslog receiver";
  }
  ASSERT_EQ(status, 0) << starter.stderr_text();

  std::vector<std::string> lines;
  const bool got_ready =
      receive_until(receiver, "Veltod ready on " + path, &lines);
  detached_daemon guard{lines.empty() ? -1 : tagged_pid(lines[0])};
  ASSERT_TRUE(got_ready);
  std::string reply;
  EXPECT_EQ(exchange(path, R"({"list_models":true})", &reply, TEST_TIMEOUT_MS),
            read_result::ok);
  EXPECT_EQ(reply, BUILTIN_LIST);

  ASSERT_GT(guard.pid, 0);
  ASSERT_EQ(kill(guard.pid, SIGTERM), 0);
  EXPECT_TRUE(receive_until(receiver, "veltod: shutting down...", &lines));
  if (wait_until_exited(guard.pid)) {
    guard.pid = -1;
  } else {
    ADD_FAILURE() << "the daemon did not exit";
  }
  EXPECT_EQ(access(path.c_str(), F_OK), 0) << "removed the socket file";
  EXPECT_NE(access(starter.socket_path().c_str(), F_OK), 0);
  close(receiver);
}

}  // namespace
