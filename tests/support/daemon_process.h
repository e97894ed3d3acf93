// A real veltod process for one integration test: started in a fresh
// temporary HOME, its standard error captured to a file, spoken to over its
// socket, stopped with a signal. The destructor kills what is still running
// and removes the temporary HOME.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "wire/frames.h"

struct daemon_config {
  std::vector<std::string> args{"-d"};  // command-line options
  // Added to (or replacing in) the test's own environment. A HOME given here
  // replaces the temporary one (which still holds the captured output).
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> unset_env;  // removed from the environment
  // start() waits until the daemon is ready: in the foreground for its ready
  // line, in daemon mode (the started process exits 0) until the socket
  // accepts connections.
  bool wait_ready = true;
  // Runs in the child between fork and exec (namespaces, uid changes). On
  // false the child ends with CHILD_SETUP_FAILED instead of running veltod.
  std::function<bool()> child_setup;
  // Standard error goes to a pipe that the test reads only until the daemon
  // is ready and never after: once the pipe is full, a write to it blocks
  // or fails. stderr_text() is then what was read before the ready line.
  bool stderr_to_pipe = false;
  // A listening socket handed over the way a service manager does: as
  // descriptor 3, with LISTEN_PID (the child's pid) and LISTEN_FDS=1.
  int activation_fd = -1;
  // A second one as descriptor 4 (LISTEN_FDS=2), beside activation_fd.
  int second_activation_fd = -1;
};

// How long a test waits for anything the daemon or a provider should do at
// once (a reply, an exit, a line of output) before it calls it a failure.
inline constexpr int TEST_TIMEOUT_MS = 10000;

// Exit status of the started process when child_setup refused.
inline constexpr int CHILD_SETUP_FAILED = 125;

class daemon_process {
 public:
  explicit daemon_process(daemon_config config = {});
  ~daemon_process();
  daemon_process(const daemon_process &) = delete;
  daemon_process &operator=(const daemon_process &) = delete;

  // Starts veltod; with wait_ready, waits (up to 10 s) until it is ready:
  // its ready line, or in daemon mode the started process's exit with status
  // 0 and a socket that accepts connections. False when it failed or never
  // became ready.
  bool start();
  // Sends sig and waits for the exit; returns the exit status, or -1 when it
  // did not exit in time (it is then killed) or died from a signal.
  int stop(int sig = SIGTERM, int timeout_ms = TEST_TIMEOUT_MS);
  // Waits for the exit without signalling; exit status or -1.
  int wait_exit(int timeout_ms);

  pid_t pid() const { return pid_; }
  const std::string &home() const { return home_; }
  const std::string &socket_path() const { return socket_path_; }
  std::string stderr_text() const;
  std::string stdout_text() const;
  // Polls standard error until it contains needle.
  bool wait_for_stderr(std::string_view needle, int timeout_ms) const;

  // One request and its reply through the socket.
  read_result request(std::string_view json, std::string *reply,
                      int timeout_ms = TEST_TIMEOUT_MS) const;

 private:
  bool wait_until_ready();
  void read_stderr_pipe();

  daemon_config config_;
  pid_t pid_ = -1;
  int exit_status_ = -1;  // once reaped: exit status, or -1 after a signal
  bool reaped_ = false;
  temp_dir temp_home_;  // the temporary HOME, removed with this object
  std::string home_;
  std::string socket_path_;
  std::string stderr_path_;
  int stderr_pipe_ = -1;      // read end, with stderr_to_pipe
  std::string piped_stderr_;  // read from it before the ready line
  std::string stdout_path_;
};

// What one request through the socket came to: the reply frame, if any, and
// whether the daemon hung up after it.
struct request_outcome {
  read_result result = read_result::error;
  std::string reply;
  bool hung_up_after = false;  // end of file followed the reply (or its lack)
};

// Sends payload on a new connection and reads the reply, then checks that the
// daemon closes the connection (one request per connection).
request_outcome send_request(const daemon_process &daemon,
                             std::string_view payload,
                             int timeout_ms = TEST_TIMEOUT_MS);

// Milliseconds of a monotonic clock, for polling loops with a deadline.
long long monotonic_ms();

// Checks done() every few milliseconds until it holds (true) or timeout_ms
// have passed (false).
bool poll_until(int timeout_ms, const std::function<bool()> &done);

// The fields of /proc/<pid>/stat after the command name, which is in
// parentheses and may hold blanks: [0] is the state (field 3), [3] the
// session (field 6), [11] and [12] user and system time (fields 14, 15).
// Empty when the process is gone.
std::vector<std::string> proc_stat_fields(pid_t pid);

// How many descriptors pid has open (/proc/<pid>/fd).
size_t open_descriptors(pid_t pid);
