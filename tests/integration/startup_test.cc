// Start-up, options, the socket file and orderly shutdown of the real daemon.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/daemon_process.h"
#include "support/replies.h"
#include "support/run_as_nobody.h"
#include "support/temp_dir.h"

namespace {

// The array size counts the terminating null, so one is taken off and 12 remains. Subtracting it
// from a wanted socket path length gives the length HOME must have.
constexpr size_t SOCKET_NAME_LEN = sizeof("/.velto.sock") - 1;

// A directory below base whose path is exactly length bytes long.
std::string make_home_of_length(const std::string &base, size_t length)
{
  // The separator is part of the count, so length has to be at least the size of base plus one.
  // The subtraction on the next line is unsigned and would wrap round for a smaller value.
  std::string home = base + "/";
  // With a base of 20 bytes and a length of 95, home holds 21 bytes here and gets 74 letters more.
  home.append(length - home.size(), 'h');
  // An empty string stands for a failed mkdir; callers assert on it before they set HOME, so a
  // case never runs with the wrong directory.
  return mkdir(home.c_str(), 0700) == 0 ? home : "";
}

// Leaves a socket file behind the way a killed daemon does.
bool leave_stale_socket(const std::string &path)
{
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // copy() adds no terminating null. The zeroed address and the one byte held back supply it, and
  // a longer path would be cut to fit.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  // bind() creates the file, and closing the descriptor does not remove it. What remains is a
  // socket file on which nobody listens, so a connection to it is refused.
  const bool bound =
      bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

// Sends a payload that is not JSON and waits for the daemon to hang up: once
// this returns the daemon has handled the connection completely.
void send_unparsable_request(const daemon_process &daemon)
{
  std::string reply;
  // The lone brace is cut-off JSON. The daemon is expected to close without sending an error
  // frame, so the reply stays empty; with debug output on, the parse error shows up on standard
  // error instead.
  EXPECT_EQ(daemon.request("{", &reply, TEST_TIMEOUT_MS), read_result::closed);
  EXPECT_EQ(reply, "");
}

// One start that must succeed, with what it should print. The last three members have defaults, so
// a row names them only when it needs them, but has to fill in those before the one it sets.
struct run_case {
  const char *name;
  std::vector<std::string> args;
  int stop_signal;
  bool debug_lines;              // debug lines expected on standard error
  const char *option_complaint;  // getopt_long's own text, or null
  // This is the length of the HOME path alone, without the socket name that the daemon appends.
  size_t home_length = 0;        // 0: the harness's temporary HOME
  bool stale_socket = false;     // a socket file from an earlier run is there
  // Added to the environment.
  std::vector<std::pair<std::string, std::string>> env = {};
};

// PathOf107BytesStarts asks for a HOME of 107 - 12 = 95 bytes. The socket path then has exactly
// 107, the most that fits with its terminating null into the 108 bytes of sun_path on Linux.
// PathOf108Bytes in failure_cases is the first length past that edge.
const run_case run_cases[] = {
    {"ShortDebugSigterm", {"-d"}, SIGTERM, true, nullptr},
    {"LongDebugSigint", {"--debug"}, SIGINT, true, nullptr},
    {"AuditOnlyHasNoDebugLines", {"-g"}, SIGTERM, false, nullptr},
    {"BothCombinedShort", {"-dg"}, SIGINT, true, nullptr},
    {"BothLong", {"--log", "--debug"}, SIGTERM, true, nullptr},
    {"UnknownShortOptionIgnored",
     {"-x", "-g", "stray"},
     SIGTERM,
     false,
     "invalid option -- 'x'"},
    {"UnknownLongOptionIgnored",
     {"--bogus", "-d"},
     SIGINT,
     true,
     "unrecognized option '--bogus'"},
    {"PathOf107BytesStarts",
     {"-d"},
     SIGTERM,
     true,
     nullptr,
     107 - SOCKET_NAME_LEN},
    {"StaleSocketReplaced", {"-d"}, SIGTERM, true, nullptr, 0, true},
    // Host settings with a port, and an IPv6 literal, are valid.
    {"HostSettingsWithPortAndIpv6",
     {"-d"},
     SIGTERM,
     true,
     nullptr,
     0,
     false,
     {{"VELTOD_OLLAMA_HOST", "127.0.0.1:11500"},
      {"VELTOD_VELTO_HOST", "[::1]:9000"}}},
    // -f: attached, lifecycle lines on standard error, no debug lines.
    {"ForegroundShort", {"-f"}, SIGTERM, false, nullptr},
    {"ForegroundLongWithDebug", {"--foreground", "-d"}, SIGINT, true, nullptr},
    {"NumericSettingsAtTheirEdges",
     {"-f"},
     SIGTERM,
     false,
     nullptr,
     0,
     false,
     {{"VELTOD_CONNECT_TIMEOUT", "1"},
      {"VELTOD_REQUEST_TIMEOUT", "0"},
      {"VELTOD_CLIENT_TIMEOUT", "0"},
      {"VELTOD_MAX_ANSWER_BYTES", "1048576"},
      {"VELTOD_MAX_CLIENTS", "1"}}},
};

TEST(StartupTest, RunsAndShutsDownInOrder)
{
  for (const run_case &c : run_cases) {
    SCOPED_TRACE(c.name);
    // Declared before the daemon and so destroyed after it, which keeps a HOME made below it in
    // place for as long as the daemon object lives.
    temp_dir base;
    daemon_config config;
    config.args = c.args;
    config.env = c.env;
    if (c.home_length != 0) {
      const std::string home = make_home_of_length(base.path(), c.home_length);
      ASSERT_FALSE(home.empty());
      config.env.emplace_back("HOME", home);
    }
    daemon_process daemon(config);
    // The path is known from the configuration alone, so the leftover file can be put there before
    // the daemon starts and has to deal with it.
    if (c.stale_socket) {
      ASSERT_TRUE(leave_stale_socket(daemon.socket_path()));
    }
    ASSERT_TRUE(daemon.start()) << daemon.stderr_text();

    struct stat info {};
    ASSERT_EQ(stat(daemon.socket_path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask takes in the set-user-ID, set-group-ID and sticky bits as well, so the mode must be
    // exactly read and write for the owner.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // The bad request goes first, so the good one after it also shows that a parse error ends one
    // connection and not the daemon. It also provokes the debug line looked for below.
    send_unparsable_request(daemon);
    EXPECT_EQ(send_request(daemon, R"({"list_models":true})").reply,
              BUILTIN_LIST);

    // The exit status has to be 0 for SIGTERM and SIGINT alike. The checks below rely on the
    // daemon being gone: the socket file removed and the text on standard error complete.
    EXPECT_EQ(daemon.stop(c.stop_signal, TEST_TIMEOUT_MS), 0);
    EXPECT_NE(access(daemon.socket_path().c_str(), F_OK), 0)
        << "socket file left behind";

    const std::string err = daemon.stderr_text();
    const std::string ready = "Veltod ready on " + daemon.socket_path() + "\n";
    EXPECT_NE(err.find(ready), std::string::npos) << err;
    // Nothing may follow the shutdown line, so a late error during the stop fails here even though
    // the exit status is 0.
    EXPECT_TRUE(err.ends_with("veltod: shutting down...\n")) << err;
    // Both sides are truth values: the parse error must be there when the case expects debug lines
    // and must be missing when it does not. Either deviation fails.
    EXPECT_EQ(err.find("[ERR] JSON parse error:") != std::string::npos,
              c.debug_lines)
        << err;
    // getopt_long puts the program name before its complaint, so only the part after it is
    // searched for. That the daemon got this far shows that the bad option did not stop it.
    if (c.option_complaint != nullptr) {
      EXPECT_NE(err.find(c.option_complaint), std::string::npos) << err;
    }
    // A stale file has to be replaced silently; this text would mean that removing it had failed.
    EXPECT_EQ(err.find("unlink (stale socket)"), std::string::npos) << err;
    EXPECT_EQ(daemon.stdout_text(), "");
  }
}

// One start that must fail with status 1. As the whole of standard error is compared, message has
// to hold the complete text, including its newline.
struct failure_case {
  const char *name;
  std::vector<std::string> args;
  bool unset_home;
  // PathOf108Bytes uses 108 - 12 = 96 here, one byte more than the longest HOME that still works.
  size_t home_length;   // 0: keep the temporary HOME
  // The placeholder is replaced by the test itself and not by printf, so other percent signs would
  // need no escaping. Only the first one found is replaced.
  const char *message;  // standard error, exactly; "%s" is the socket path
  // Added to the environment (after a HOME of home_length).
  std::vector<std::pair<std::string, std::string>> env = {};
};

// HOME and the host settings are checked before detaching, so in daemon mode
// the starting process reports them.
const failure_case failure_cases[] = {
    {"HomeUnset",
     {"-d"},
     true,
     0,
     "Error: HOME environment variable not set\n"},
    {"HomeUnsetInDaemonMode",
     {},
     true,
     0,
     "Error: HOME environment variable not set\n"},
    {"PathOf108Bytes",
     {"-d"},
     false,
     108 - SOCKET_NAME_LEN,
     "Error: socket path too long: %s\n"},
    {"BindFails",
     {"-g"},
     false,
     0,
     "bind: No such file or directory\n",
     {{"HOME", "/nonexistent-veltod-home"}}},
    {"HostWithPath",
     {"-d"},
     false,
     0,
     "Error: invalid value for VELTOD_OPENAI_HOST: 'evil.test/v1' (allowed: "
     "host or host:port, an IPv6 address in brackets)\n",
     {{"VELTOD_OPENAI_HOST", "evil.test/v1"}}},
    {"EmptyHostInDaemonMode",
     {},
     false,
     0,
     "Error: invalid value for VELTOD_X_HOST: '' (allowed: host or host:port, "
     "an IPv6 address in brackets)\n",
     {{"VELTOD_X_HOST", ""}}},
    {"HostWithUserInfoAndAudit",
     {"-g"},
     false,
     0,
     "Error: invalid value for VELTOD_VELTO_HOST: 'u@backend.test' (allowed: "
     "host or host:port, an IPv6 address in brackets)\n",
     {{"VELTOD_VELTO_HOST", "u@backend.test"}}},
    {"TimeoutWithUnit",
     {"-f"},
     false,
     0,
     "Error: invalid value for VELTOD_CLIENT_TIMEOUT: '30s' (allowed: 0 to "
     "2147483647)\n",
     {{"VELTOD_CLIENT_TIMEOUT", "30s"}}},
    {"ZeroClientsInDaemonMode",
     {},
     false,
     0,
     "Error: invalid value for VELTOD_MAX_CLIENTS: '0' (allowed: 1 to "
     "2147483647)\n",
     {{"VELTOD_MAX_CLIENTS", "0"}}},
    {"AnswerBytesPastTheLargest",
     {"-d"},
     false,
     0,
     "Error: invalid value for VELTOD_MAX_ANSWER_BYTES: "
     "'9223372036854775808' (allowed: 1 to "
     "9223372036854775807)\n",
     {{"VELTOD_MAX_ANSWER_BYTES", "9223372036854775808"}}},
    {"NegativeConnectTimeout",
     {"-g"},
     false,
     0,
     "Error: invalid value for VELTOD_CONNECT_TIMEOUT: '-5' (allowed: 1 to "
     "2147483647)\n",
     {{"VELTOD_CONNECT_TIMEOUT", "-5"}}},
    {"EmptyModel",
     {"-d"},
     false,
     0,
     "Error: invalid value for VELTOD_ANTHROPIC_MODEL: '' (allowed: a model "
     "name, not empty, without control characters)\n",
     {{"VELTOD_ANTHROPIC_MODEL", ""}}},
    {"RelativeAuditFile",
     {"-f"},
     false,
     0,
     "Error: invalid value for VELTOD_AUDIT_FILE: 'audit.log' (allowed: an "
     "absolute path without "
     "control characters)\n",
     {{"VELTOD_AUDIT_FILE", "audit.log"}}},
    {"AuditMaxTextWithUnit",
     {"-g"},
     false,
     0,
     "Error: invalid value for VELTOD_AUDIT_MAX_TEXT: '64k' (allowed: 0 to "
     "9223372036854775807)\n",
     {{"VELTOD_AUDIT_MAX_TEXT", "64k"}}},
    // Opened after detaching: the starting process passes the reason on.
    {"AuditFileInAMissingDirectoryInDaemonMode",
     {},
     false,
     0,
     "Error: cannot open the audit file /nonexistent-veltod-dir/audit.log: "
     "No such file or directory\n",
     {{"VELTOD_AUDIT_FILE", "/nonexistent-veltod-dir/audit.log"}}},
    {"ModelWithNewline",
     {"-d"},
     false,
     0,
     "Error: invalid value for VELTOD_MLX_MODEL: 'm\nX' (allowed: a model "
     "name, not empty, without control characters)\n",
     {{"VELTOD_MLX_MODEL", "m\nX"}}},
    {"CoreDumpsAskedForWithAnotherWord",
     {"-d"},
     false,
     0,
     "Error: invalid value for VELTOD_CORE_DUMPS: 'yes' (allowed: on or "
     "off)\n",
     {{"VELTOD_CORE_DUMPS", "yes"}}},
    {"RetriesPastTheirMaximum",
     {"-d"},
     false,
     0,
     "Error: invalid value for VELTOD_RETRIES: '11' (allowed: 0 to 10)\n",
     {{"VELTOD_RETRIES", "11"}}},
    {"RetryWaitOfZero",
     {"-d"},
     false,
     0,
     "Error: invalid value for VELTOD_RETRY_MAX_WAIT: '0' (allowed: 1 to "
     "2147483647)\n",
     {{"VELTOD_RETRY_MAX_WAIT", "0"}}},
    {"FallbackToAnUnknownRow",
     {"-d"},
     false,
     0,
     "Error: invalid value for VELTOD_OPENAI_FALLBACK: 'nosuch:m' (allowed: "
     "ROW or ROW:MODEL, ROW another provider: "
     "velto, cerebras, gemini, groq, anthropic, mistral, openrouter, "
     "perplexity, together, x, ollama, mlx)\n",
     {{"VELTOD_OPENAI_FALLBACK", "nosuch:m"}}},
    {"FallbackToItself",
     {"-d"},
     false,
     0,
     "Error: invalid value for VELTOD_GROQ_FALLBACK: 'groq' (allowed: ROW or "
     "ROW:MODEL, ROW another provider: "
     "velto, cerebras, gemini, anthropic, mistral, openai, openrouter, "
     "perplexity, together, x, ollama, mlx)\n",
     {{"VELTOD_GROQ_FALLBACK", "groq"}}},
    {"FallbackWithAnEmptyModel",
     {"-d"},
     false,
     0,
     "Error: invalid value for VELTOD_OPENAI_FALLBACK: 'anthropic:' (allowed: "
     "ROW or ROW:MODEL, ROW another provider: "
     "velto, cerebras, gemini, groq, anthropic, mistral, openrouter, "
     "perplexity, together, x, ollama, mlx)\n",
     {{"VELTOD_OPENAI_FALLBACK", "anthropic:"}}},
    // The HTTP door's port listens on the loopback only.
    {"HttpListenOnEveryAddress",
     {"-d"},
     false,
     0,
     "Error: invalid value for VELTOD_HTTP_LISTEN: '0.0.0.0:8080' (allowed: "
     "127.0.0.1:PORT or [::1]:PORT, a loopback address (127.0.0.0/8 or ::1) "
     "and a PORT from 0 to 65535, 0 for any free one)\n",
     {{"VELTOD_HTTP_LISTEN", "0.0.0.0:8080"}}},
    {"HttpListenOnAName",
     {"-d"},
     false,
     0,
     "Error: invalid value for VELTOD_HTTP_LISTEN: 'localhost:8080' (allowed: "
     "127.0.0.1:PORT or [::1]:PORT, a loopback address (127.0.0.0/8 or ::1) "
     "and a PORT from 0 to 65535, 0 for any free one)\n",
     {{"VELTOD_HTTP_LISTEN", "localhost:8080"}}},
    {"HttpListenOnAnotherIpv6",
     {"-d"},
     false,
     0,
     "Error: invalid value for VELTOD_HTTP_LISTEN: '[::2]:8080' (allowed: "
     "127.0.0.1:PORT or [::1]:PORT, a loopback address (127.0.0.0/8 or ::1) "
     "and a PORT from 0 to 65535, 0 for any free one)\n",
     {{"VELTOD_HTTP_LISTEN", "[::2]:8080"}}},
    {"HttpListenWithoutAPort",
     {"-d"},
     false,
     0,
     "Error: invalid value for VELTOD_HTTP_LISTEN: '127.0.0.1:65536' "
     "(allowed: 127.0.0.1:PORT or [::1]:PORT, a loopback address "
     "(127.0.0.0/8 or ::1) and a PORT from 0 to 65535, 0 for any free one)\n",
     {{"VELTOD_HTTP_LISTEN", "127.0.0.1:65536"}}},
    {"HttpDefaultProviderUnknown",
     {"-d"},
     false,
     0,
     "Error: invalid value for VELTOD_HTTP_DEFAULT_PROVIDER: 'OpenAI' "
     "(allowed: a provider: velto, cerebras, gemini, groq, anthropic, "
     "mistral, openai, openrouter, perplexity, together, x, ollama, mlx)\n",
     {{"VELTOD_HTTP_DEFAULT_PROVIDER", "OpenAI"}}},
};

TEST(StartupTest, FailuresExitWithStatusOneAndTheirMessage)
{
  for (const failure_case &c : failure_cases) {
    SCOPED_TRACE(c.name);
    temp_dir base;
    daemon_config config;
    config.args = c.args;
    // These processes never become ready. Without this, start() would be waiting for something
    // that cannot happen, and the exit status below is what counts.
    config.wait_ready = false;
    // Removing HOME differs from setting it to an empty string; the two HomeUnset cases need the
    // variable to be absent.
    if (c.unset_home) config.unset_env.push_back("HOME");
    if (c.home_length != 0) {
      const std::string home = make_home_of_length(base.path(), c.home_length);
      ASSERT_FALSE(home.empty());
      config.env.emplace_back("HOME", home);
    }
    // BindFails gives its HOME through this list and not through home_length, because its
    // directory must not exist and make_home_of_length would create it.
    for (const auto &setting : c.env) config.env.push_back(setting);
    daemon_process daemon(config);
    ASSERT_TRUE(daemon.start());
    // For the cases without options this is the status of the starting process, so a failure in
    // daemon mode must reach whoever launched it.
    EXPECT_EQ(daemon.wait_exit(TEST_TIMEOUT_MS), 1);

    std::string expected = c.message;
    // Only PathOf108Bytes has a placeholder, since its path depends on the temporary directory.
    // Other messages are compared as they stand.
    const size_t placeholder = expected.find("%s");
    if (placeholder != std::string::npos)
      expected.replace(placeholder, 2, daemon.socket_path());
    // An exact comparison, so a second message or a ready line printed along with the expected
    // error fails the case.
    EXPECT_EQ(daemon.stderr_text(), expected);
    EXPECT_NE(access(daemon.socket_path().c_str(), F_OK), 0);
  }
}

// A misspelt setting would otherwise be ignored without a word. The test
// harness's own variables and the provider settings are known.
TEST(StartupTest, UnknownSettingsAreNamedInAWarning)
{
  daemon_config config;
  config.args = {"-f"};
  // Two of the seven names are unknown: the misspelt one and the bare prefix with nothing after
  // it. The other five must pass without a warning.
  config.env = {{"VELTOD_REQUST_TIMEOUT", "5"},
                {"VELTOD_OPENAI_HOST", "127.0.0.1:1"},
                {"VELTOD_MLX_MODEL", "m"},
                {"VELTOD_AUDIT_MAX_TEXT", "10"},
                {"VELTOD_TEST_FUZZ_SEED", "1"},
                {"VELTOD_", ""},
                {"VELTOD_OPENAI_FALLBACK", "anthropic:m"}};
  daemon_process daemon(config);
  ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
  EXPECT_EQ(daemon.stop(), 0);
  const std::string err = daemon.stderr_text();
  const std::string warning =
      "Warning: unknown setting VELTOD_REQUST_TIMEOUT ignored\n";
  const size_t at = err.find(warning);
  ASSERT_NE(at, std::string::npos) << err;
  // The warning has to come before the ready line, so it is already there when the daemon reports
  // that it is up.
  EXPECT_LT(at, err.find("Veltod ready on ")) << err;
  EXPECT_NE(err.find("Warning: unknown setting VELTOD_ ignored\n"),
            std::string::npos)
      << err;
  // The count covers the names not checked one by one: two warnings are accounted for above, so a
  // third would mean that a known setting was taken for an unknown one.
  size_t warnings = 0;
  for (size_t i = err.find("unknown setting"); i != std::string::npos;
       i = err.find("unknown setting", i + 1))
    warnings++;
  EXPECT_EQ(warnings, 2u) << err;
}

// A second daemon started on a live daemon's socket goes away and leaves the
// first one serving on its file.
TEST(StartupTest, SecondDaemonOnALiveSocketIsRefused)
{
  daemon_config first_config;
  first_config.args = {"-f"};
  daemon_process first(first_config);
  ASSERT_TRUE(first.start()) << first.stderr_text();
  // One attempt in the foreground and one with debug and audit output; both must give the same
  // single line of error.
  const std::vector<std::vector<std::string>> second_args = {{"-f"}, {"-dg"}};
  for (const auto &args : second_args) {
    SCOPED_TRACE(args[0]);
    daemon_config config;
    config.args = args;
    // The socket path follows from HOME, so sharing the first daemon's HOME is what makes the two
    // collide.
    config.env = {{"HOME", first.home()}};
    config.wait_ready = false;
    daemon_process second(config);
    ASSERT_TRUE(second.start());
    EXPECT_EQ(second.wait_exit(TEST_TIMEOUT_MS), 1);
    EXPECT_EQ(second.stderr_text(), "Error: veltod is already running on " +
                                        first.socket_path() + "\n");
    // Asked after each refused start, through the same path. It would fail if the second daemon
    // had removed or replaced the socket file before giving up.
    EXPECT_EQ(send_request(first, R"({"list_models":true})").reply,
              BUILTIN_LIST);
  }
  EXPECT_EQ(first.stop(), 0);
}

// One command line that must print to standard output, leave standard error empty and exit with
// status 0.
struct answer_case {
  const char *name;
  std::vector<std::string> args;
  // Only a prefix is compared. The version rows end theirs with a newline, which pins the whole
  // first line, while the help rows leave the rest of the usage text open.
  const char *output_start;  // standard output begins with this
};

// Help and version answer and exit without starting anything, in every
// mode and wherever they stand on the command line.
const answer_case answer_cases[] = {
    {"ShortHelp", {"-h"}, "Usage: veltod "},
    {"LongHelpAfterDebug", {"-d", "--help"}, "Usage: veltod "},
    {"ShortVersion", {"-V"}, "veltod " VELTOD_VERSION "\n"},
    {"LongVersionInForeground",
     {"-f", "--version"},
     "veltod " VELTOD_VERSION "\n"},
};

TEST(StartupTest, HelpAndVersionExitWithoutStarting)
{
  for (const answer_case &c : answer_cases) {
    SCOPED_TRACE(c.name);
    daemon_config config;
    config.args = c.args;
    config.wait_ready = false;
    daemon_process daemon(config);
    ASSERT_TRUE(daemon.start());
    EXPECT_EQ(daemon.wait_exit(TEST_TIMEOUT_MS), 0);
    EXPECT_TRUE(daemon.stdout_text().starts_with(c.output_start))
        << daemon.stdout_text();
    EXPECT_EQ(daemon.stderr_text(), "");
    // A daemon started in daemon mode would have its socket by the time
    // the starting process exits.
    EXPECT_NE(access(daemon.socket_path().c_str(), F_OK), 0);
  }
  // One more run, outside the table, to look into the body of the help text, of which the rows
  // above check only the beginning.
  daemon_config config;
  config.args = {"--help"};
  config.wait_ready = false;
  daemon_process daemon(config);
  ASSERT_TRUE(daemon.start());
  // Waiting for the exit first means that the usage text is complete when it is read.
  ASSERT_EQ(daemon.wait_exit(TEST_TIMEOUT_MS), 0);
  const std::string usage = daemon.stdout_text();
  for (const char *option : {"--foreground", "--debug", "--log", "--version",
                             "VELTOD_", "veltod(8)"}) {
    EXPECT_NE(usage.find(option), std::string::npos) << option << "\n" << usage;
  }
}

// One kind of file that occupies the socket path before the start. The daemon must refuse it with
// an error and leave it there.
struct occupied_path_case {
  const char *name;
  std::vector<std::string> args;
  // Puts something at path; false when it could not.
  bool (*make)(const std::string &path, const std::string &home);
  // Compared with the type bits that lstat reports, so a link counts as a link whatever it points
  // to.
  mode_t kind;  // S_IFREG, S_IFIFO, S_IFLNK, S_IFDIR: what must stay there
};

// The lambdas capture nothing and so convert to the plain function pointer in the struct. The rows
// with a link also use home, to name a target beside the socket path.
const occupied_path_case occupied_path_cases[] = {
    {"RegularFile",
     {"-f"},
     [](const std::string &path, const std::string &) {
       return write_file_text(path, "the user's notes\n");
     },
     S_IFREG},
    {"RegularFileInDaemonMode",
     {},
     [](const std::string &path, const std::string &) {
       return write_file_text(path, "the user's notes\n");
     },
     S_IFREG},
    {"Fifo",
     {"-d"},
     [](const std::string &path, const std::string &) {
       return mkfifo(path.c_str(), 0600) == 0;
     },
     S_IFIFO},
    {"DanglingSymlink",
     {"-g"},
     [](const std::string &path, const std::string &home) {
       // The target does not exist. A check that followed the link would find nothing at the path
       // and take it for free.
       return symlink((home + "/nowhere").c_str(), path.c_str()) == 0;
     },
     S_IFLNK},
    // Even a link to a stale socket: the link is the user's.
    {"SymlinkToAStaleSocket",
     {"-f"},
     [](const std::string &path, const std::string &home) {
       // The target is a real socket without a listener. A check that followed the link would see
       // a stale socket and go on to replace the link.
       return leave_stale_socket(home + "/other.sock") &&
              symlink((home + "/other.sock").c_str(), path.c_str()) == 0;
     },
     S_IFLNK},
    {"Directory",
     {"-f"},
     [](const std::string &path, const std::string &) {
       return mkdir(path.c_str(), 0700) == 0;
     },
     S_IFDIR},
};

// Whatever is at the socket path and is not a socket stops the start and
// stays as it was.
TEST(StartupTest, PathHoldingAnythingButASocketIsRefusedAndKept)
{
  for (const occupied_path_case &c : occupied_path_cases) {
    SCOPED_TRACE(c.name);
    daemon_config config;
    config.args = c.args;
    config.wait_ready = false;
    daemon_process daemon(config);
    // This has to stand between the constructor, which settles the paths, and start(), which must
    // find the path occupied.
    ASSERT_TRUE(c.make(daemon.socket_path(), daemon.home()));
    ASSERT_TRUE(daemon.start());
    EXPECT_EQ(daemon.wait_exit(TEST_TIMEOUT_MS), 1);
    EXPECT_EQ(daemon.stderr_text(), "Error: " + daemon.socket_path() +
                                        " exists and is not a socket\n");
    struct stat info {};
    // stat would follow the links: it would fail on the dangling one and report a socket for the
    // other, so neither could be seen to be still in place.
    ASSERT_EQ(lstat(daemon.socket_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & S_IFMT, c.kind);
    // A regular file could have been emptied or rewritten and still have the right type, so its
    // text is compared too.
    if (c.kind == S_IFREG) {
      EXPECT_EQ(read_file_text(daemon.socket_path()), "the user's notes\n");
    }
  }
}

// "Max open files" of a running process: soft and hard limit.
std::pair<std::string, std::string> open_files_limits(pid_t pid)
{
  // The kernel's view of the running process is read, so the process must not have exited yet.
  const std::string limits =
      read_file_text("/proc/" + std::to_string(pid) + "/limits");
  const size_t at = limits.find("Max open files");
  if (at == std::string::npos) return {};
  // The values stay text because the kernel writes "unlimited" where there is no limit. The 31 in
  // the format leaves room for the terminating null in 32 bytes.
  char soft[32] = {};
  char hard[32] = {};
  // A space in the format matches any run of blanks, so the padded columns of the table do not
  // matter. A line with 256 and 512 gives {"256", "512"}; if either is missing, the pair is empty
  // and the caller's comparison fails.
  if (sscanf(limits.c_str() + at, "Max open files %31s %31s", soft, hard) != 2)
    return {};
  return {soft, hard};
}

// The limits a daemon begins with, and the warning expected when they are too low for its clients.
struct limit_case {
  const char *name;
  rlim_t soft;
  rlim_t hard;
  const char *warning;  // on standard error, or null for none
};

// The default of 4096 clients needs a few hundred descriptors more.
const limit_case limit_cases[] = {
    {"SoftLimitRaisedUnderAHighHardLimit", 256, 16384, nullptr},
    {"LowHardLimitLowersTheClients", 256, 512,
     "Warning: descriptor limit 512 allows only "},
};

TEST(StartupTest, FitsTheDescriptorLimitToTheClients)
{
  for (const limit_case &c : limit_cases) {
    SCOPED_TRACE(c.name);
    daemon_config config;
    config.args = {"-f"};
    // The limit is meant for the daemon and not for the test process, which needs its own
    // descriptors. The captured reference stays valid because the table is a constant at namespace
    // scope.
    config.child_setup = [&c] {
      const rlimit limit{c.soft, c.hard};
      return setrlimit(RLIMIT_NOFILE, &limit) == 0;
    };
    daemon_process daemon(config);
    ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
    EXPECT_EQ(send_request(daemon, R"({"list_models":true})").reply,
              BUILTIN_LIST);

    const auto [soft, hard] = open_files_limits(daemon.pid());
    // The daemon may move its soft limit but has to leave the hard one as it was given.
    EXPECT_EQ(hard, std::to_string(c.hard));
    const std::string err = daemon.stderr_text();
    if (c.warning != nullptr) {
      // With 512 as the ceiling the soft limit goes from 256 all the way up, and the number of
      // clients is cut to what fits.
      EXPECT_EQ(soft, hard);
      EXPECT_NE(err.find(c.warning), std::string::npos) << err;
      // The number of clients between the two parts of the message is left open, so the test does
      // not depend on how many descriptors the daemon keeps for itself.
      EXPECT_NE(err.find(" clients at once (VELTOD_MAX_CLIENTS is 4096)\n"),
                std::string::npos)
          << err;
    } else {
      // More than 4096 because the clients alone would take that many. Less than the hard limit of
      // 16384 because the daemon should raise it only as far as it needs.
      EXPECT_GT(std::stoul(soft), 4096u) << soft;
      EXPECT_LT(std::stoul(soft), c.hard) << soft;
      EXPECT_EQ(err.find("Warning"), std::string::npos) << err;
    }
    EXPECT_EQ(daemon.stop(), 0);
  }
}

// "Max core file size" of a running process: soft and hard limit.
std::pair<std::string, std::string> core_size_limits(pid_t pid)
{
  const std::string limits =
      read_file_text("/proc/" + std::to_string(pid) + "/limits");
  const size_t at = limits.find("Max core file size");
  char soft[32] = {};
  char hard[32] = {};
  // The position is tested first: without the line, adding npos to the pointer would read outside
  // the text.
  if (at == std::string::npos ||
      sscanf(limits.c_str() + at, "Max core file size %31s %31s", soft, hard) !=
          2)
    return {};
  return {soft, hard};
}

// One value of the setting, with whether the daemon may then leave core dumps.
struct core_case {
  const char *name;
  const char *setting;  // VELTOD_CORE_DUMPS, null: unset
  // Decides both expectations below: the core limits that remain and the owner of the process's
  // entries in /proc.
  bool leaves_cores;
};

const core_case core_cases[] = {
    {"OffByDefault", nullptr, false},
    {"Off", "off", false},
    {"OnKeepsTheLimitsItWasGiven", "on", true},
};

// The daemon's memory holds keys, prompts and answers: it leaves no core
// dump, and is not dumpable, so its /proc entries belong to root and no
// other process of its user can read them. It serves all the same.
TEST(StartupTest, NoCoreDumpUnlessAskedFor)
{
  // Giving the directory away and changing to another user both need root, so without it the test
  // is skipped and not failed.
  if (geteuid() != 0) GTEST_SKIP() << "running the daemon as nobody needs root";
  for (const core_case &c : core_cases) {
    SCOPED_TRACE(c.name);
    temp_dir home;
    // The daemon runs as nobody and has to create its socket in this directory, so the directory
    // must belong to that user.
    ASSERT_EQ(chown(home.path().c_str(), NOBODY_ID, NOBODY_ID), 0);
    daemon_config config;
    config.args = {"-f"};
    config.env = {{"HOME", home.path()}};
    if (c.setting != nullptr)
      config.env.emplace_back("VELTOD_CORE_DUMPS", c.setting);
    // AddressSanitizer lowers the core limit itself unless told not to.
    const char *sanitizer = getenv("ASAN_OPTIONS");
    // Options already set are kept, with the new one appended after a colon, the separator of that
    // variable. Without any, the value merely begins with the colon.
    config.env.emplace_back("ASAN_OPTIONS",
                            std::string(sanitizer != nullptr ? sanitizer : "") +
                                ":disable_coredump=0");
    // Run as nobody: a process of root's belongs to root anyway.
    config.child_setup = [] {
      // A soft limit of 1048576 bytes and no hard limit. Starting from zero would prove nothing,
      // since the daemon could not be seen to lower it.
      const rlimit cores{1 << 20, RLIM_INFINITY};
      // The order matters: raising the hard limit, dropping the groups and changing the group ID
      // need root's rights, and setuid gives them up. A failed step stops the chain and makes the
      // setup report false.
      return setrlimit(RLIMIT_CORE, &cores) == 0 &&
             setgroups(0, nullptr) == 0 && setgid(NOBODY_ID) == 0 &&
             setuid(NOBODY_ID) == 0;
    };
    daemon_process daemon(config);
    ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
    EXPECT_EQ(send_request(daemon, R"({"list_models":true})").reply,
              BUILTIN_LIST);

    const auto [soft, hard] = core_size_limits(daemon.pid());
    // With the setting on, the given limits come back unchanged. Otherwise both are zero, and with
    // the hard one at zero an unprivileged process cannot raise the soft one again.
    EXPECT_EQ(soft, c.leaves_cores ? "1048576" : "0");
    EXPECT_EQ(hard, c.leaves_cores ? "unlimited" : "0");
    struct stat info {};
    ASSERT_EQ(
        stat(("/proc/" + std::to_string(daemon.pid()) + "/status").c_str(),
             &info),
        0);
    // Linux gives the /proc entries of a process that is not dumpable to root. The owner therefore
    // shows the dumpable state from outside: nobody when cores are allowed, root when they are
    // not.
    EXPECT_EQ(info.st_uid, c.leaves_cores ? NOBODY_ID : 0u);
    // Root still sees its descriptors, as the tests that count them do.
    const std::string fd_link =
        "/proc/" + std::to_string(daemon.pid()) + "/fd/0";
    EXPECT_EQ(access(fd_link.c_str(), F_OK), 0) << strerror(errno);
    EXPECT_EQ(send_request(daemon, R"({"list_models":true})").reply,
              BUILTIN_LIST);
    // A clean exit is expected in all three cases, so neither the lowered limits nor the changed
    // user may get in the way of an orderly stop.
    EXPECT_EQ(daemon.stop(), 0);
  }
}

}  // namespace
