// The daemon's limits, end to end: how long a provider, a connect and a
// client may take, how large an answer may grow, how many clients and
// descriptors the daemon holds, and what it does when its standard error or a
// provider stops taking bytes. Each limit is set short so that a case ends in
// a second or two; the bounds the tests check are generous.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle/held_bytes.h"
#include "support/daemon_process.h"
#include "support/fake_provider_suite.h"
#include "support/fault_door.h"
#include "support/replies.h"
#include "wire/frames.h"

namespace {

constexpr const char *CHAT = R"({"provider":"openai","messages":[]})";
constexpr const char *CHAT_PATH = "/v1/chat/completions";
constexpr const char *ANSWER = R"({"choices":[{"message":{"content":"ok"}}]})";
constexpr const char *ANSWERED = R"({"content":"ok"})";
// What a daemon may spend in a second of waiting with nothing to do: a loop
// that spins spends nearly all of it.
constexpr long IDLE_CPU_MS = 100;

void sleep_ms(int ms)
{
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// CPU milliseconds (user and system) pid spends over the next second, or -1
// when they cannot be read.
long cpu_ms_over_a_second(pid_t pid)
{
  auto ticks = [pid] {
    const std::vector<std::string> fields = proc_stat_fields(pid);
    if (fields.size() < 13) return -1L;
    return strtol(fields[11].c_str(), nullptr, 10) +
           strtol(fields[12].c_str(), nullptr, 10);
  };
  const long before = ticks();
  sleep_ms(1000);
  const long after = ticks();
  if (before < 0 || after < 0) return -1;
  return (after - before) * 1000 / sysconf(_SC_CLK_TCK);
}

size_t count_of(const std::string &text, const std::string &needle)
{
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1))
    count++;
  return count;
}

// The "status_code" and "response" of the one audit record in stderr_text;
// a failure when there is not exactly one.
void audit_record(const std::string &stderr_text, int *status,
                  std::string *response)
{
  const std::vector<std::string> records = audit_record_lines(stderr_text);
  const size_t found = records.size();
  for (const std::string &line : records) {
    json_object *record = json_tokener_parse(line.c_str());
    json_object *value = nullptr;
    if (json_object_object_get_ex(record, "status_code", &value))
      *status = json_object_get_int(value);
    if (json_object_object_get_ex(record, "response", &value))
      *response = json_object_get_string(value);
    json_object_put(record);
  }
  EXPECT_EQ(found, 1u) << stderr_text;
}

// Descriptors closed when the test ends, however it ends.
struct descriptors {
  std::vector<int> fds;
  descriptors() = default;
  descriptors(const descriptors &) = delete;
  descriptors &operator=(const descriptors &) = delete;
  ~descriptors() { close_all(); }
  void close_all()
  {
    for (const int fd : fds) close(fd);
    fds.clear();
  }
};

// The descriptors among fds with something to read or a hang-up waiting.
size_t readable_count(const std::vector<int> &fds)
{
  std::vector<pollfd> polled;
  for (const int fd : fds) polled.push_back({fd, POLLIN, 0});
  if (poll(polled.data(), polled.size(), 0) < 0) return fds.size();
  size_t count = 0;
  for (const pollfd &p : polled)
    if (p.revents != 0) count++;
  return count;
}

class LimitsTest : public fake_provider_suite {
 protected:
  // A daemon whose every provider is the fake; null (with a failure) when it
  // does not start.
  static std::unique_ptr<daemon_process> start_daemon(
      const header_list &changes, std::vector<std::string> args = {"-d"},
      daemon_config config = {})
  {
    config.args = std::move(args);
    config.env = changes;
    return fake_provider_suite::start_daemon(std::move(config));
  }

  static fake_answer answer_with(std::string body)
  {
    fake_answer answer;
    answer.body = std::move(body);
    return answer;
  }
};

// --- how long a provider may take
// ----------------------------------------------------------------

// A provider that never ends its answer, or a connect that never completes,
// costs the client its limit and then the spaced error object: never a
// partial answer, never a wait for the default limits.
TEST_F(LimitsTest, StalledProviderEndsInTheTransportErrorWithinItsLimit)
{
  fault_door unanswered;
  ASSERT_TRUE(unanswered.show(fault_door::fault::full_queue))
      << "no listener with a full accept queue";
  fake_answer silent;
  silent.never = true;
  // Bytes keep coming, but the answer would take four seconds to end.
  fake_answer trickle;
  trickle.headers = {{"Content-Type", "application/json"}};
  trickle.chunks.push_back({R"({"choices":[{"message":{"content":")", 0});
  for (int i = 0; i < 40; i++) trickle.chunks.push_back({"x", 100});
  trickle.chunks.push_back({R"("}}]})", 0});

  struct stall_case {
    const char *name;
    header_list env;
    fake_answer answer;
    bool reaches_provider;
    const char *error_part;  // of libcurl's message
    int audit_status;        // 0: no HTTP response arrived
  };
  const stall_case cases[] = {
      {"SilentProvider",
       {{"VELTOD_REQUEST_TIMEOUT", "1"}},
       silent,
       true,
       "timed out",
       0},
      // The status line came, the end of the body never did.
      {"TricklingBody",
       {{"VELTOD_REQUEST_TIMEOUT", "1"}},
       trickle,
       true,
       "timed out",
       200},
      // No limit on the whole transfer: only the connect limit can end it
      // (and with no request deadline, a retry would wait for it again).
      {"ConnectNeverCompletes",
       {{"VELTOD_CONNECT_TIMEOUT", "1"},
        {"VELTOD_REQUEST_TIMEOUT", "0"},
        {"VELTOD_RETRIES", "0"},
        {"VELTOD_OPENAI_HOST", unanswered.authority()}},
       answer_with(ANSWER),
       false,
       "Timeout was reached",
       0},
  };
  for (const stall_case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_->reset());
    ASSERT_TRUE(fake_->script("POST", CHAT_PATH, c.answer));
    auto daemon = start_daemon(c.env, {"-d", "-g"});
    ASSERT_NE(daemon, nullptr);

    const long long started = monotonic_ms();
    const request_outcome got = send_request(*daemon, CHAT);
    const long long took = monotonic_ms() - started;
    EXPECT_EQ(got.result, read_result::ok);
    EXPECT_TRUE(is_transport_error(got.reply));
    EXPECT_NE(got.reply.find(c.error_part), std::string::npos) << got.reply;
    EXPECT_TRUE(got.hung_up_after);
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 5000);

    const std::vector<fake_request> seen = fake_->requests();
    EXPECT_EQ(seen.size(), c.reaches_provider ? 1u : 0u);
    if (!c.answer.chunks.empty() && !seen.empty()) {
      EXPECT_GT(seen[0].chunks_sent, 1) << "the body never trickled";
    }

    EXPECT_EQ(daemon->stop(), 0);
    int status = -1;
    std::string response;
    audit_record(daemon->stderr_text(), &status, &response);
    EXPECT_EQ(status, c.audit_status);
    EXPECT_EQ("{ \"error\": \"" + response + "\" }", got.reply);
  }
}

// --- how long a client may take
// ----------------------------------------------------------------

TEST_F(LimitsTest, ClientWithoutAWholeFrameIsClosedWhileOthersAreServed)
{
  const std::string frame = encode_request_frame(R"({"list_models":true})");
  struct idle_case {
    const char *name;
    std::string sent;
  };
  const idle_case cases[] = {
      {"Nothing", ""},
      {"HalfAHeader", frame.substr(0, 2)},
      {"HeaderOnly", frame.substr(0, 4)},
      {"HalfAFrame", frame.substr(0, 4 + (frame.size() - 4) / 2)},
  };
  auto daemon = start_daemon({{"VELTOD_CLIENT_TIMEOUT", "1"}});
  ASSERT_NE(daemon, nullptr);
  descriptors idle;
  for (const idle_case &c : cases) {
    const int fd = connect_to_daemon(daemon->socket_path());
    ASSERT_GE(fd, 0);
    idle.fds.push_back(fd);
    ASSERT_TRUE(write_all(fd, c.sent));
  }
  const long long started = monotonic_ms();

  // Served meanwhile, and with a whole second of its own.
  const request_outcome served =
      send_request(*daemon, R"({"list_models":true})");
  EXPECT_EQ(served.reply, BUILTIN_LIST);

  for (size_t i = 0; i < idle.fds.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    std::string reply;
    EXPECT_EQ(read_reply_frame(idle.fds[i], &reply, 5000), read_result::closed);
    EXPECT_EQ(reply, "");
    const long long took = monotonic_ms() - started;
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 5000);
  }
  EXPECT_EQ(daemon->stop(), 0);
  EXPECT_EQ(count_of(daemon->stderr_text(), " sent no whole request in 1 s\n"),
            std::size(cases))
      << daemon->stderr_text();
}

// The limit on writing counts time without progress, not the whole reply: a
// reader that takes a little at a time keeps its reply however long it takes,
// one that stops reading loses it.
TEST_F(LimitsTest, ReplyIsDroppedOnlyWhenItStopsMoving)
{
  const std::string body(4 << 20, 'r');
  struct reader_case {
    const char *name;
    int first_pause_ms;  // before the first read
    int pause_ms;        // between reads of 128 KiB
    bool gets_all;
  };
  const reader_case cases[] = {
      {"StopsReading", 2000, 0, false},
      // 32 reads, 100 ms apart: three seconds in all.
      {"SlowButSteady", 0, 100, true},
  };
  auto daemon = start_daemon({{"VELTOD_CLIENT_TIMEOUT", "1"}});
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE(fake_->script("POST", "/api/command", answer_with(body)));
  for (const reader_case &c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect_to_daemon(daemon->socket_path());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(fd, encode_request_frame(R"({"command":"dump"})")));
    sleep_ms(c.first_pause_ms);
    std::string frame;
    std::vector<char> chunk(128 << 10);
    for (;;) {
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, 5000) <= 0) break;
      const ssize_t count = read(fd, chunk.data(), chunk.size());
      if (count <= 0) break;
      frame.append(chunk.data(), static_cast<size_t>(count));
      sleep_ms(c.pause_ms);
    }
    close(fd);
    if (c.gets_all) {
      EXPECT_EQ(frame.size(), body.size() + 4);
      EXPECT_TRUE(frame.size() > 4 && frame.compare(4, body.size(), body) == 0);
    } else {
      EXPECT_LT(frame.size(), body.size() + 4);
    }
  }
  EXPECT_EQ(daemon->stop(), 0);
  EXPECT_EQ(count_of(daemon->stderr_text(), " made no progress in 1 s\n"), 1u)
      << daemon->stderr_text();
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"), or -1.
long status_kib(pid_t pid, const std::string &field)
{
  const std::string status =
      read_file_text("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\n" + field + ":");
  return at == std::string::npos
             ? -1
             : strtol(status.c_str() + at + field.size() + 2, nullptr, 10);
}

// Of fds, those the daemon has hung up on (without their reading anything).
size_t hung_up(const std::vector<int> &fds)
{
  size_t count = 0;
  for (const int fd : fds) {
    pollfd ready{fd, POLLRDHUP, 0};
    if (poll(&ready, 1, 0) == 1 && (ready.revents & (POLLRDHUP | POLLHUP)))
      count++;
  }
  return count;
}

// Clients that send a request and never read the reply: each keeps its
// answer in the daemon until the client time-out drops it, but past
// VELTOD_MAX_HELD_BYTES the other answers wait instead of piling up, and
// those dropped make room for the rest. No answer fails for the wait, and
// what a waiting transfer was handed is freed with it. Toward an HTTP/1.1
// provider a transfer that waits reads nothing more, so the daemon's memory
// stays within a bound set by the cap, far below what the answers come to;
// over HTTP/2 libcurl still takes what the stream's window lets the
// provider send. Then chats are served.
TEST_F(LimitsTest, ClientsThatDoNotReadHoldNoMoreThanTheCapInAll)
{
  constexpr int CLIENTS = 20;
  constexpr long ANSWER_KIB = 6 << 10;
  constexpr long CAP_KIB = 8 << 10;
  const std::string text(static_cast<size_t>(ANSWER_KIB) << 10, 'r');
  struct reader_case {
    const char *name;
    const char *request;
    const char *path;
    std::string answer;
    bool is_bounded;  // the provider waits with the transfer
  };
  const reader_case cases[] = {
      {"Http11Chat", R"({"provider":"ollama","messages":[]})", CHAT_PATH,
       R"({"choices":[{"message":{"content":")" + text + R"("}}]})", true},
      {"Http2Relayed", R"({"provider":"velto","messages":[]})", "/api/chat",
       text, false},
  };
  for (const reader_case &c : cases) {
    SCOPED_TRACE(c.name);
    header_list env = {
        {"VELTOD_CLIENT_TIMEOUT", "1"},
        {"VELTOD_MAX_HELD_BYTES", std::to_string(CAP_KIB << 10)}};
#if defined(__SANITIZE_ADDRESS__)
    // Freed memory is to be given back, not held in quarantine.
    const char *asan = getenv("ASAN_OPTIONS");
    env.emplace_back("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                                         ":quarantine_size_mb=0");
#endif
    auto daemon = start_daemon(env, {"-f"});
    ASSERT_NE(daemon, nullptr);
    // Held until every request is in, then answered all at once (a provider
    // takes no new stream while its session holds too much).
    fake_answer large;
    large.headers = {{"Content-Type", "application/json"}};
    large.chunks = {{.body = c.answer, .hold = true}};
    ASSERT_TRUE(fake_->script("POST", c.path, large));
    const long before = status_kib(daemon->pid(), "VmRSS");
    ASSERT_GT(before, 0);

    std::vector<int> fds;
    for (int i = 0; i < CLIENTS; i++) {
      fds.push_back(connect_to_daemon(daemon->socket_path()));
      ASSERT_GE(fds.back(), 0);
      ASSERT_TRUE(write_all(fds.back(), encode_request_frame(c.request)));
    }
    ASSERT_TRUE(fake_->wait_for_held(CLIENTS, TEST_TIMEOUT_MS));
    for (int i = 0; i < CLIENTS; i++) ASSERT_TRUE(fake_->release());
    // The first answers are out and their clients dropped: the rest had to
    // wait for that room.
    EXPECT_TRUE(poll_until(TEST_TIMEOUT_MS, [&] { return hung_up(fds) >= 3; }));
    const long peak = status_kib(daemon->pid(), "VmHWM");
    // What the daemon may hold: replies up to the cap, one answer passing
    // it, answers up to the cap gathered meanwhile, and each client's
    // allowance. An answer and the reply made of it exist together for a
    // moment, and growing buffers leave freed blocks for reuse.
    constexpr long HELD_KIB =
        2 * CAP_KIB + ANSWER_KIB + CLIENTS * (HELD_ALLOWANCE_BYTES >> 10);
    if (c.is_bounded) {
      EXPECT_LT(peak - before, 3 * HELD_KIB)
          << "KiB at the peak, from " << before;
    }
    for (const int fd : fds) close(fd);

    ASSERT_TRUE(fake_->script("POST", c.path, answer_with(ANSWER)));
    EXPECT_EQ(send_request(*daemon, c.request).reply,
              c.is_bounded ? ANSWERED : ANSWER);
    ASSERT_TRUE(
        fake_->script("POST", "/v1/chat/completions", answer_with(ANSWER)));
    EXPECT_EQ(
        send_request(*daemon, R"({"provider":"openai","messages":[]})").reply,
        ANSWERED);
    EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
    EXPECT_EQ(daemon->stderr_text().find("transfer failed"), std::string::npos)
        << daemon->stderr_text();
  }
}

// --- how large an answer may grow
// ----------------------------------------------------------------

// The cap counts decoded bytes: a small compressed answer that inflates past
// it is refused like a large plain one, and the daemon serves on.
TEST_F(LimitsTest, AnswerCapCountsDecodedBytes)
{
  constexpr size_t CAP = 1 << 20;
  struct cap_case {
    const char *name;
    size_t size;
    const char *encoding;
    bool refused;
  };
  const cap_case cases[] = {
      {"AtTheCap", CAP, "", false},
      {"OneByteOver", CAP + 1, "", true},
      {"GzipAtTheCap", CAP, "gzip", false},
      {"GzipInflatingEightfold", 8 * CAP, "gzip", true},
      {"BrotliInflatingEightfold", 8 * CAP, "br", true},
  };
  auto daemon =
      start_daemon({{"VELTOD_MAX_ANSWER_BYTES", std::to_string(CAP)}});
  ASSERT_NE(daemon, nullptr);
  for (const cap_case &c : cases) {
    SCOPED_TRACE(c.name);
    fake_answer answer = answer_with(std::string(c.size, '0'));
    answer.encoding = c.encoding;
    ASSERT_TRUE(fake_->script("POST", "/api/command", answer));
    const request_outcome got = send_request(*daemon, R"({"command":"dump"})");
    EXPECT_EQ(got.result, read_result::ok);
    if (c.refused) {
      EXPECT_TRUE(is_transport_error(got.reply));
      EXPECT_NE(got.reply.find("answer larger than 1048576 bytes"),
                std::string::npos)
          << got.reply;
    } else {
      EXPECT_EQ(got.reply.size(), c.size);
      EXPECT_TRUE(got.reply == answer.body);
    }
  }
  ASSERT_TRUE(fake_->script("POST", CHAT_PATH, answer_with(ANSWER)));
  EXPECT_EQ(send_request(*daemon, CHAT).reply, ANSWERED);
  EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
}

// --- how many clients
// ----------------------------------------------------------------

TEST_F(LimitsTest, ThousandIdleClientsLeaveAChatServed)
{
  constexpr size_t IDLE = 1100;
  // The test and the daemon each hold a descriptor per client.
  constexpr rlim_t NEEDED = 2400;
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit raised = before;
  if (raised.rlim_cur < NEEDED)
    raised.rlim_cur = std::min(raised.rlim_max, NEEDED);
  if (raised.rlim_cur < NEEDED || setrlimit(RLIMIT_NOFILE, &raised) != 0)
    GTEST_SKIP() << "the open-files limit cannot reach " << NEEDED
                 << " (hard limit " << before.rlim_max << ")";
  struct restore {
    rlimit limit;
    ~restore() { setrlimit(RLIMIT_NOFILE, &limit); }
  } restored{before};

  auto daemon = start_daemon({});
  ASSERT_NE(daemon, nullptr);
  descriptors idle;
  for (size_t i = 0; i < IDLE; i++) {
    const int fd = connect_to_daemon(daemon->socket_path());
    ASSERT_GE(fd, 0) << "client " << i << ": " << strerror(errno);
    idle.fds.push_back(fd);
  }
  // Accepted, not left waiting in the backlog.
  EXPECT_TRUE(poll_until(TEST_TIMEOUT_MS, [&] {
    return open_descriptors(daemon->pid()) > IDLE;
  })) << open_descriptors(daemon->pid());

  ASSERT_TRUE(fake_->script("POST", CHAT_PATH, answer_with(ANSWER)));
  EXPECT_EQ(send_request(*daemon, CHAT).reply, ANSWERED);
  EXPECT_EQ(readable_count(idle.fds), 0u) << "idle clients were closed";
  idle.close_all();
  EXPECT_EQ(daemon->stop(), 0);
}

// Out of descriptors, connections wait in the backlog without the loop
// waking for them, and are taken once clients leave. The daemon inherits
// descriptors it does not know of, so it runs out before its client limit.
TEST_F(LimitsTest, OutOfDescriptorsTheDaemonWaitsIdleAndRecovers)
{
  // Room beside the daemon's own reserve (four per provider connection it
  // may open, 64 by default) for more clients than the descriptors left.
  constexpr rlim_t LIMIT = 400;
  constexpr int FILLED_UP_TO = 370;
  constexpr int CLIENTS = 60;
  daemon_config config;
  config.child_setup = [] {
    const rlimit limit{LIMIT, LIMIT};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    // Inherited across exec: dup leaves close-on-exec off.
    for (int fd = dup(STDIN_FILENO); fd < FILLED_UP_TO; fd = dup(STDIN_FILENO))
      if (fd < 0) return false;
    return true;
  };
  auto daemon = start_daemon({}, {"-d"}, config);
  ASSERT_NE(daemon, nullptr);

  descriptors clients;
  for (int i = 0; i < CLIENTS; i++) {
    const int fd = connect_to_daemon(daemon->socket_path());
    ASSERT_GE(fd, 0) << "client " << i << ": " << strerror(errno);
    clients.fds.push_back(fd);
  }
  ASSERT_TRUE(daemon->wait_for_stderr(
      "[WARN] Out of descriptors: new clients wait\n", TEST_TIMEOUT_MS))
      << daemon->stderr_text();
  sleep_ms(100);
  const long cpu_ms = cpu_ms_over_a_second(daemon->pid());
  ASSERT_GE(cpu_ms, 0);
  EXPECT_LT(cpu_ms, IDLE_CPU_MS) << "CPU milliseconds while out of descriptors";

  clients.close_all();
  const request_outcome got = send_request(*daemon, R"({"list_models":true})");
  EXPECT_EQ(got.reply, BUILTIN_LIST);
  EXPECT_EQ(daemon->stop(), 0);
}

// --- a standard error nobody reads
// ----------------------------------------------------------------

// Each record holds the answer's text, so a few fill the pipe; the records
// may be lost, the clients and the stop may not.
TEST_F(LimitsTest, AuditRecordsNobodyReadsHoldUpNoClient)
{
  const std::string text(200 << 10, 'a');
  daemon_config config;
  config.stderr_to_pipe = true;
  auto daemon = start_daemon({}, {"-g"}, config);
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE(
      fake_->script("POST", CHAT_PATH,
                    answer_with(R"({"choices":[{"message":{"content":")" +
                                text + R"("}}]})")));
  const std::string answered = content_reply(text);
  // Past the pipe (64 KiB) and the daemon's own queue (1 MiB).
  for (int i = 0; i < 8; i++) {
    SCOPED_TRACE(i);
    std::string reply;
    ASSERT_EQ(daemon->request(CHAT, &reply, TEST_TIMEOUT_MS), read_result::ok);
    EXPECT_TRUE(reply == answered);
  }
  EXPECT_EQ(send_request(*daemon, R"({"list_models":true})").reply,
            BUILTIN_LIST);
  EXPECT_EQ(daemon->stop(SIGTERM, 5000), 0);
}

// --- a provider that stops taking the request
// ----------------------------------------------------------------

// The provider answers as soon as it has the headers and ends the exchange
// while more than a megabyte of the request is still to go. libcurl may take
// the answer, fail, or (over HTTP/2) wait for room to send that never comes
// until the request limit ends it; whichever it does, the loop does not spin
// meanwhile, the client gets one reply, and the next request is served.
TEST_F(LimitsTest, ProviderAnsweringBeforeTheBodyArrivesLeavesNoSpin)
{
  struct early_case {
    const char *name;
    const char *provider;
  };
  const early_case cases[] = {
      {"Http2", "openai"},
      {"Http11", "ollama"},
  };
  auto daemon = start_daemon({{"VELTOD_REQUEST_TIMEOUT", "3"}});
  ASSERT_NE(daemon, nullptr);
  for (const early_case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_->reset());
    fake_answer early = answer_with(ANSWER);
    early.early = true;
    ASSERT_TRUE(fake_->script("POST", CHAT_PATH, early));
    const std::string provider = c.provider;
    const std::string request = R"({"provider":")" + provider +
                                R"(","messages":[{"role":"user","content":")" +
                                std::string(2 << 20, 'q') + R"("}]})";

    const int fd = connect_to_daemon(daemon->socket_path());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(fd, encode_request_frame(request)));
    EXPECT_TRUE(poll_until(TEST_TIMEOUT_MS, [] {
      const std::vector<fake_request> seen = fake_->requests();
      return !seen.empty() && seen[0].answered;
    }));
    sleep_ms(100);
    const long cpu_ms = cpu_ms_over_a_second(daemon->pid());
    EXPECT_GE(cpu_ms, 0);
    EXPECT_LT(cpu_ms, IDLE_CPU_MS) << "CPU milliseconds after the answer";

    std::string reply;
    EXPECT_EQ(read_reply_frame(fd, &reply, TEST_TIMEOUT_MS), read_result::ok);
    EXPECT_TRUE(reply == ANSWERED || is_transport_error(reply)) << reply;
    std::string rest;
    EXPECT_EQ(read_reply_frame(fd, &rest, TEST_TIMEOUT_MS),
              read_result::closed);
    close(fd);

    ASSERT_TRUE(fake_->script("POST", CHAT_PATH, answer_with(ANSWER)));
    EXPECT_EQ(send_request(*daemon, R"({"provider":")" + provider +
                                        R"(","messages":[]})")
                  .reply,
              ANSWERED);
  }
  EXPECT_EQ(daemon->stop(), 0);
}

}  // namespace
