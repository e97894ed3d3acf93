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
  static const node nodes[] = {{"/dev/null", 3}, {"/dev/zero", 5},
                               {"/dev/random", 8}, {"/dev/urandom", 9}};
  if (unshare(CLONE_NEWNS) != 0) return perror("unshare"), false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return perror("mount private"), false;
  if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
    return perror("mount /dev"), false;
  for (const node &n : nodes) {
    if (mknod(n.path, S_IFCHR | 0666, makedev(1, n.minor)) != 0)
      return perror("mknod"), false;
  }
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, "/dev/log");
  if (bind(receiver, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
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
    pollfd watch {receiver, POLLIN, 0};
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
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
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

TEST(DaemonModeTest, DetachesAndReportsThroughSyslog)
{
  const int receiver = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(receiver, 0);
  daemon_config config;
  config.args = {};
  config.child_setup = [receiver] { return private_dev_with_receiver(receiver); };
  daemon_process starter(config);
  const bool started = starter.start();
  if (!started && starter.wait_exit(0) == CHILD_SETUP_FAILED) {
    close(receiver);
    GTEST_SKIP() << "no private mount namespace for a test syslog receiver: "
                 << starter.stderr_text();
  }
  ASSERT_TRUE(started) << starter.stderr_text();
  // The starting command has already returned, with status 0.
  EXPECT_EQ(starter.wait_exit(0), 0);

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

}  // namespace
