/*
 * Runs a daemon as a child process with its own environment, descriptors and captured output, and
 * waits for, signals and reaps it. start() prepares the environment, forks, lets exec_daemon take
 * over the child and then polls in wait_until_ready(). pid_, reaped_ and exit_status_ carry the
 * child's state between the calls: wait_exit() sets the last two, and stop(), the destructor and
 * the readiness loop act on them. Waiting is done by short sleeps against a deadline, so a daemon
 * that hangs makes a test fail instead of blocking it.
 */
#include "support/daemon_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "support/temp_dir.h"

extern char **environ;

static constexpr int POLL_STEP_MS = 10;

long long monotonic_ms()
{
  using namespace std::chrono;
  // The steady clock does not jump when the system time is set, so a deadline computed from it
  // stays valid.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch())
      .count();
}

static void sleep_ms(int ms)
{
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool poll_until(int timeout_ms, const std::function<bool()> &done)
{
  const long long deadline = monotonic_ms() + timeout_ms;
  for (;;) {
    // done() comes before the deadline check, so a timeout of 0 still tests once and a condition
    // met during the last sleep still counts.
    if (done()) return true;
    if (monotonic_ms() >= deadline) return false;
    sleep_ms(POLL_STEP_MS);
  }
}

std::vector<std::string> proc_stat_fields(pid_t pid)
{
  const std::string stat =
      read_file_text("/proc/" + std::to_string(pid) + "/stat");
  std::vector<std::string> fields;
  // The last parenthesis is the one that counts, since the command name may hold some itself: in
  // "12 (a) b) S 1" the fields start two characters after the last one, at "S".
  const size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return fields;
  size_t at = close_paren + 2;
  while (at < stat.size()) {
    // The newline ends the last field; at then equals the size and the loop stops without adding
    // an empty field.
    const size_t end = stat.find_first_of(" \n", at);
    fields.push_back(stat.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return fields;
}

// A process that is gone gives an error on opening the directory, hence 0. When pid is the caller
// itself, the count includes the descriptor the iterator has open.
size_t open_descriptors(pid_t pid)
{
  std::error_code error;
  size_t count = 0;
  for (std::filesystem::directory_iterator
           it("/proc/" + std::to_string(pid) + "/fd", error),
       end;
       !error && it != end; it.increment(error))
    count++;
  return count;
}

using variable = std::pair<std::string, std::string>;

static void set_variable(std::vector<variable> *variables, const variable &v)
{
  // Replacing in place keeps one entry for the name, so a later change wins over an earlier one.
  for (auto &existing : *variables) {
    if (existing.first == v.first) {
      existing.second = v.second;
      return;
    }
  }
  variables->push_back(v);
}

// The test's environment with the temporary HOME and config's changes.
static std::vector<std::string> child_environment(const daemon_config &config,
                                                  const std::string &home)
{
  std::vector<variable> variables;
  for (char **entry = environ; *entry != nullptr; entry++) {
    const char *equals = strchr(*entry, '=');
    if (equals == nullptr) continue;
    std::string name(*entry, static_cast<size_t>(equals - *entry));
    // The daemon's files (its ledger, prices and limits) go under the
    // temporary HOME, never where the test's own environment keeps them.
    if (name == "XDG_CONFIG_HOME" || name == "XDG_STATE_HOME") continue;
    variables.emplace_back(std::move(name), std::string(equals + 1));
  }
  // HOME is set before config's changes so that a HOME among them can replace it. The removals
  // come last of all and therefore also drop a name that config.env has just set.
  set_variable(&variables, {"HOME", home});
  for (const auto &change : config.env) set_variable(&variables, change);

  std::vector<std::string> result;
  for (const auto &[name, value] : variables) {
    if (std::find(config.unset_env.begin(), config.unset_env.end(), name) ==
        config.unset_env.end())
      result.push_back(name + "=" + value);
  }
  return result;
}

static std::string effective_home(const daemon_config &config,
                                  const std::string &temp_home)
{
  // The last HOME in the list wins, as it does when child_environment() applies the same list, so
  // the socket path matches what the daemon is told.
  std::string home = temp_home;
  for (const auto &[name, value] : config.env)
    if (name == "HOME") home = value;
  return home;
}

daemon_process::daemon_process(daemon_config config)
    : config_(std::move(config))
{
  home_ = effective_home(config_, temp_home_.path());
  socket_path_ = home_ + "/.velto.sock";
  stderr_path_ = temp_home_.path() + "/veltod.stderr";
  stdout_path_ = temp_home_.path() + "/veltod.stdout";
}

daemon_process::~daemon_process()
{
  // Once reaped, the pid may belong to another process, so it must not be signalled again.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (stderr_pipe_ >= 0) close(stderr_pipe_);
  // temp_home_ goes after the daemon that wrote into it.
}

// Descriptor 3 becomes fd, open across exec.
static bool hand_over_as_descriptor_3(int fd)
{
  // dup2 to another number makes a copy without the close-on-exec flag. When fd is already 3 it
  // would change nothing, so the flag is cleared by hand.
  if (fd != 3) return dup2(fd, 3) == 3;
  return fcntl(3, F_SETFD, 0) == 0;
}

// Runs in the child: never returns.
// stderr_pipe is the write end of the pipe for standard error, or -1.
[[noreturn]] static void exec_daemon(
    const daemon_config &config, const std::vector<std::string> &environment,
    const std::string &stdout_path, const std::string &stderr_path,
    int stderr_pipe)
{
  // The output files are opened before child_setup runs, so a change of uid or namespace there
  // does not affect the opening, and whatever it prints lands in the captured output.
  const int in = open("/dev/null", O_RDONLY);
  const int out = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = stderr_pipe >= 0 ? stderr_pipe
                                   : open(stderr_path.c_str(),
                                          O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0 || err < 0) _exit(127);
  dup2(in, STDIN_FILENO);
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  if (config.child_setup && !config.child_setup()) _exit(CHILD_SETUP_FAILED);

  std::vector<std::string> variables = environment;
  if (config.activation_fd >= 0) {
    // The second first, so that placing the first at 3 cannot close it.
    const bool has_second = config.second_activation_fd >= 0;
    // With the second socket at 3 and the first at 5, 3 is copied to 4 and then 5 to 3; the other
    // order would overwrite the second. Clearing the flags of 4 matters when the socket was there
    // already and no dup2 made a fresh copy.
    if ((has_second && config.second_activation_fd != 4 &&
         dup2(config.second_activation_fd, 4) != 4) ||
        (has_second && fcntl(4, F_SETFD, 0) != 0) ||
        !hand_over_as_descriptor_3(config.activation_fd))
      _exit(127);
    // The pid is known only after the fork, which is why the child extends its own copy of the
    // environment.
    variables.push_back("LISTEN_PID=" + std::to_string(getpid()));
    variables.push_back(has_second ? "LISTEN_FDS=2" : "LISTEN_FDS=1");
  }
  std::vector<char *> argv{const_cast<char *>(VELTOD_BINARY)};
  for (const auto &arg : config.args)
    argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char *> envp;
  // envp points into the strings of variables, so nothing may be added to that vector from here
  // on.
  for (const auto &entry : variables)
    envp.push_back(const_cast<char *>(entry.c_str()));
  envp.push_back(nullptr);
  execve(VELTOD_BINARY, argv.data(), envp.data());
  // Reached only when execve failed. _exit skips the exit handlers and the unflushed stdio buffers
  // that the child inherited from the test.
  _exit(127);
}

bool daemon_process::start()
{
  if (temp_home_.path().empty()) return false;
  const std::vector<std::string> environment =
      child_environment(config_, home_);
  int pipe_ends[2] = {-1, -1};
  if (config_.stderr_to_pipe) {
    // Close-on-exec keeps both ends out of the daemon; the copy that dup2 puts at standard error
    // does not have the flag.
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return false;
    stderr_pipe_ = pipe_ends[0];
  }
  pid_ = fork();
  if (pid_ == 0)
    exec_daemon(config_, environment, stdout_path_, stderr_path_, pipe_ends[1]);
  // The parent gives up the write end, also when the fork failed; while it held it, the pipe could
  // not come to its end.
  if (pipe_ends[1] >= 0) close(pipe_ends[1]);
  if (pid_ < 0) return false;
  reaped_ = false;
  return config_.wait_ready ? wait_until_ready() : true;
}

// Takes what the pipe holds now, without waiting.
void daemon_process::read_stderr_pipe()
{
  char chunk[4096];
  for (;;) {
    pollfd ready{stderr_pipe_, POLLIN, 0};
    // A timeout of 0 makes this a mere look, so an empty pipe returns here instead of blocking in
    // read.
    if (poll(&ready, 1, 0) <= 0 || (ready.revents & POLLIN) == 0) return;
    const ssize_t count = read(stderr_pipe_, chunk, sizeof chunk);
    if (count <= 0) return;
    piped_stderr_.append(chunk, static_cast<size_t>(count));
  }
}

bool daemon_process::wait_until_ready()
{
  const long long deadline = monotonic_ms() + TEST_TIMEOUT_MS;
  while (monotonic_ms() < deadline) {
    if (stderr_pipe_ >= 0) read_stderr_pipe();
    // The output is looked at before the exit, so a daemon that wrote its ready line and then
    // ended still counts as started.
    if (stderr_text().find("Veltod ready on ") != std::string::npos)
      return true;
    // A timeout of 0 is a single waitpid; it sets reaped_ and exit_status_ if the process has
    // ended.
    if (!reaped_) wait_exit(0);
    if (reaped_) {
      // Daemon mode: the started process exits 0 once the detached daemon
      // is ready, which announces itself only in syslog.
      if (exit_status_ != 0) return false;
      // Exit status 0 alone is not enough: the loop goes on trying the socket until the deadline.
      const int fd = connect_to_daemon(socket_path_);
      if (fd >= 0) {
        close(fd);
        return true;
      }
    }
    sleep_ms(POLL_STEP_MS);
  }
  return false;
}

int daemon_process::wait_exit(int timeout_ms)
{
  // -1 can mean not started, still running, ended by a signal or a failed waitpid; reaped_ tells
  // whether the process is gone. Later calls return the stored status, since a process can be
  // waited for just once.
  if (pid_ <= 0) return -1;
  if (reaped_) return exit_status_;
  const long long deadline = monotonic_ms() + timeout_ms;
  for (;;) {
    int status = 0;
    const pid_t result = waitpid(pid_, &status, WNOHANG);
    if (result == pid_) {
      reaped_ = true;
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return exit_status_;
    }
    if (result < 0 && errno != EINTR) return -1;
    if (monotonic_ms() >= deadline) return -1;
    sleep_ms(POLL_STEP_MS);
  }
}

int daemon_process::stop(int sig, int timeout_ms)
{
  if (pid_ <= 0) return -1;
  if (reaped_) return exit_status_;
  kill(pid_, sig);
  const int status = wait_exit(timeout_ms);
  // Tests reaped_ and not the status, because -1 is also the result for a daemon that died from
  // the signal in time.
  if (!reaped_) {
    kill(pid_, SIGKILL);
    wait_exit(TEST_TIMEOUT_MS);
    return -1;
  }
  return status;
}

std::string daemon_process::stderr_text() const
{
  // The pipe's text is what read_stderr_pipe() has gathered; the file is read afresh on each call,
  // so it shows what was written since.
  if (config_.stderr_to_pipe) return piped_stderr_;
  return read_file_text(stderr_path_);
}

std::string daemon_process::stdout_text() const
{
  return read_file_text(stdout_path_);
}

bool daemon_process::wait_for_stderr(std::string_view needle,
                                     int timeout_ms) const
{
  // Through stderr_text(), this follows a growing file. With a pipe it searches what was already
  // read, as nothing here reads more.
  return poll_until(timeout_ms, [&] {
    return stderr_text().find(needle) != std::string::npos;
  });
}

read_result daemon_process::request(std::string_view json, std::string *reply,
                                    int timeout_ms) const
{
  return exchange(socket_path_, json, reply, timeout_ms);
}

request_outcome send_request(const daemon_process &daemon,
                             std::string_view payload, int timeout_ms)
{
  request_outcome out;
  const int fd = connect_to_daemon(daemon.socket_path());
  // A failed connection leaves the defaults: result error, an empty reply and no hangup seen.
  if (fd < 0) return out;
  if (write_all(fd, encode_request_frame(payload))) {
    out.result = read_reply_frame(fd, &out.reply, timeout_ms);
    std::string rest;
    // If the first read already met the end, there is no second one. Otherwise a second read must
    // report closed with nothing read; another frame or a timeout leaves this false.
    out.hung_up_after =
        out.result == read_result::closed ||
        (read_reply_frame(fd, &rest, timeout_ms) == read_result::closed &&
         rest.empty());
  }
  close(fd);
  return out;
}
