// A listening socket handed over the way a service manager does it: the
// daemon serves on it and leaves its file alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/replies.h"
#include "support/temp_dir.h"
#include "support/unix_listener.h"

namespace {

// The "flags:" line of /proc/<pid>/fdinfo/<fd>, in octal; 0 when unknown.
unsigned long descriptor_flags(pid_t pid, int fd)
{
  // Reads the kernel's own record of the open file, so the flags are those the daemon's descriptor
  // really has.
  const std::string info = read_file_text("/proc/" + std::to_string(pid) +
                                          "/fdinfo/" + std::to_string(fd));
  const size_t at = info.find("flags:");
  // The 6 skips the length of "flags:". strtoul then passes over the blanks, reads base 8 and
  // stops at the line's end.
  return at == std::string::npos ? 0
                                 : strtoul(info.c_str() + at + 6, nullptr, 8);
}

TEST(SocketActivationTest, ServesOnTheHandedOverSocketAndLeavesItsFile)
{
  // Each set of arguments gets its own directory, listener and daemon, so the second run can't
  // lean on the first one's socket file.
  const std::vector<std::vector<std::string>> arg_rows = {{"-f"}, {"-dg"}};
  for (const auto &args : arg_rows) {
    SCOPED_TRACE(args[0]);
    temp_dir dir;
    // Elsewhere than $HOME/.velto.sock: the daemon must not bind its own.
    const std::string path = dir.path() + "/activated.sock";
    const int listener = bound_unix_socket(path, true);
    ASSERT_GE(listener, 0);
    daemon_config config;
    config.args = args;
    config.activation_fd = listener;
    daemon_process daemon(config);
    // The result is kept and asserted only after the close, since a failing ASSERT returns from
    // the test and would leave the listener open.
    const bool started = daemon.start();
    close(listener);
    ASSERT_TRUE(started) << daemon.stderr_text();

    std::string reply;
    EXPECT_EQ(
        exchange(path, R"({"list_models":true})", &reply, TEST_TIMEOUT_MS),
        read_result::ok);
    EXPECT_EQ(reply, BUILTIN_LIST);
    // The handed-over socket is descriptor 3 in the daemon. If its flags can't be read, the helper
    // gives 0 and both checks below fail.
    const unsigned long flags = descriptor_flags(daemon.pid(), 3);
    EXPECT_NE(flags & O_NONBLOCK, 0u) << std::oct << flags;
    EXPECT_NE(flags & O_CLOEXEC, 0u) << std::oct << flags;
    EXPECT_NE(access(daemon.socket_path().c_str(), F_OK), 0)
        << "bound a socket of its own";

    EXPECT_EQ(daemon.stop(), 0);
    // Checked after the exit, because a removal during shutdown would show only then.
    EXPECT_EQ(access(path.c_str(), F_OK), 0) << "removed the socket file";
    const std::string err = daemon.stderr_text();
    EXPECT_NE(err.find("Veltod ready on " + path + "\n"), std::string::npos)
        << err;
  }
}

TEST(SocketActivationTest, RefusesADescriptorThatDoesNotListen)
{
  temp_dir dir;
  const std::string path = dir.path() + "/bound-only.sock";
  const int bound = bound_unix_socket(path, false);
  ASSERT_GE(bound, 0);
  daemon_config config;
  config.args = {"-f"};
  config.activation_fd = bound;
  // The daemon is expected to exit instead of becoming ready, so start must not wait for
  // readiness.
  config.wait_ready = false;
  daemon_process daemon(config);
  ASSERT_TRUE(daemon.start());
  close(bound);
  EXPECT_EQ(daemon.wait_exit(TEST_TIMEOUT_MS), 1);
  EXPECT_EQ(daemon.stderr_text(),
            "Error: descriptor 3 is not a listening Unix stream socket\n");
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
}

}  // namespace
