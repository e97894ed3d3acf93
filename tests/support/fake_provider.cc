#include "support/fake_provider.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "support/daemon_process.h"
#include "support/temp_dir.h"

// Bounds each wait for an answer line, and also the wait for the first line with the ports.
static constexpr int COMMAND_TIMEOUT_MS = 10000;
static constexpr int STOP_TIMEOUT_MS = 5000;
static constexpr int POLL_STEP_MS = 10;

// daemon_env() makes one host setting for each name here; a provider left out would get none and
// would not be directed to the fake.
static const char *const PROVIDER_NAMES[] = {
    "velto",   "cerebras", "gemini",     "groq",       "anthropic",
    "mistral", "openai",   "openrouter", "perplexity", "together",
    "x",       "ollama",   "mlx"};

// --- base64 -----------------------------------------------------------------

static const char BASE64_DIGITS[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static std::string base64_encode(std::string_view bytes)
{
  std::string out;
  // Rounds up to whole groups of three bytes: 4 bytes give 6 / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for an input shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += BASE64_DIGITS[v >> 18 & 63];
    out += BASE64_DIGITS[v >> 12 & 63];
    out += BASE64_DIGITS[v >> 6 & 63];
    out += BASE64_DIGITS[v & 63];
  }
  // One or two bytes are left, filled up with zero bits. "Ma" is 0x4D 0x61, so v is 0x4D6100 and
  // the digits are 19, 22 and 4: "TWE" and one '='. A single byte gives two digits and two '='.
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size())
      v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += BASE64_DIGITS[v >> 18 & 63];
    out += BASE64_DIGITS[v >> 12 & 63];
    out += i + 1 < bytes.size() ? BASE64_DIGITS[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

static std::string base64_decode(std::string_view text)
{
  std::string out;
  // v collects six bits per digit and bits counts those not yet written. For "TWE=", T and W make
  // 12 bits, of which the upper 8 are 'M'; E brings the remaining 4 to 10, which gives 'a', and
  // the last 2 bits are dropped. Older bits shifted out of the top of v do no harm, as the mask
  // takes just the 8 wanted.
  unsigned v = 0;
  int bits = 0;
  for (const char c : text) {
    const char *digit = strchr(BASE64_DIGITS, c);
    // strchr also finds the terminating NUL of the digits, so a zero byte needs a test of its own.
    if (c == '\0' || digit == nullptr) continue;  // '=' and anything else
    v = v << 6 | static_cast<unsigned>(digit - BASE64_DIGITS);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(v >> bits & 0xff);
    }
  }
  return out;
}

// --- processes --------------------------------------------------------------

// Runs argv with standard output and error appended to log; true on exit 0.
static bool run_command(const std::vector<std::string> &argv,
                        const std::string &log)
{
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // If the log cannot be opened, the command still runs and writes to the test's own output.
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
    }
    std::vector<char *> args;
    for (const auto &arg : argv)
      args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    // The arguments go to the program without a shell, so paths need no quoting. execvp looks the
    // program up in PATH.
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  // A signal may interrupt the wait; giving up then would leave the child unreaped and its files
  // perhaps half written.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The test CA, the fake's certificate and another CA, made once per test
// binary in a directory removed at exit; and two certificates a client must
// refuse, for the same key: one the test CA signed for another host, one
// the other CA signed for 127.0.0.1.
namespace {
// The paths are filled in before openssl runs, so a path alone does not show that its file exists.
// ok becomes true only when each step has succeeded, and start() checks it.
struct certificates {
  temp_dir dir;
  bool ok = false;
  std::string ca, server_cert, server_key, other_ca;
  std::string misnamed_cert, untrusted_cert;

  certificates()
  {
    if (dir.path().empty()) return;
    const std::string d = dir.path();
    const std::string log = d + "/openssl.log";
    ca = d + "/ca.pem";
    server_cert = d + "/server.pem";
    server_key = d + "/server.key";
    other_ca = d + "/other-ca.pem";
    misnamed_cert = d + "/misnamed.pem";
    untrusted_cert = d + "/untrusted.pem";
    const auto write_extensions = [&](const std::string &file,
                                      const char *names) {
      std::ofstream ext(file);
      ext << "subjectAltName=" << names
          << "\n"
             "basicConstraints=critical,CA:FALSE\n"
             "keyUsage=critical,digitalSignature,keyEncipherment\n"
             "extendedKeyUsage=serverAuth\n";
    };
    write_extensions(d + "/server.ext", "DNS:localhost,IP:127.0.0.1");
    write_extensions(d + "/misnamed.ext", "DNS:misnamed.invalid");
    const auto make_ca = [&](const std::string &cert, const std::string &key,
                             const std::string &name) {
      // -nodes leaves the key unencrypted, so that openssl does not stop to ask for a passphrase.
      return run_command({"openssl",
                          "req",
                          "-x509",
                          "-newkey",
                          "ec",
                          "-pkeyopt",
                          "ec_paramgen_curve:prime256v1",
                          "-nodes",
                          "-keyout",
                          key,
                          "-out",
                          cert,
                          "-days",
                          "3650",
                          "-subj",
                          "/CN=" + name,
                          "-addext",
                          "basicConstraints=critical,CA:TRUE",
                          "-addext",
                          "keyUsage=critical,keyCertSign,cRLSign"},
                         log);
    };
    // The server's request signed by ca_cert's key, with the extensions in
    // extensions (a file in d).
    const auto sign = [&](const std::string &ca_cert, const std::string &key,
                          const std::string &cert, const char *extensions) {
      // The same request is signed each time, so the resulting certificates share the public key
      // of server_key, and start() can pass that one key file with each of them. The names come
      // from the extensions file, since the request itself carries only a subject.
      return run_command(
          {"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", ca_cert,
           "-CAkey", key, "-CAcreateserial", "-out", cert, "-days", "3650",
           "-extfile", d + "/" + extensions},
          log);
    };
    // The order is needed: both authorities and the server's request must exist before sign() uses
    // them. The first failure skips the rest.
    ok = make_ca(ca, d + "/ca.key", "veltod test CA") &&
         make_ca(other_ca, d + "/other-ca.key", "veltod untrusted CA") &&
         run_command(
             {"openssl", "req", "-newkey", "ec", "-pkeyopt",
              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", server_key,
              "-out", d + "/server.csr", "-subj", "/CN=localhost"},
             log) &&
         sign(ca, d + "/ca.key", server_cert, "server.ext") &&
         sign(ca, d + "/ca.key", misnamed_cert, "misnamed.ext") &&
         sign(other_ca, d + "/other-ca.key", untrusted_cert, "server.ext");
    // The log is printed now because it goes away with the directory.
    if (!ok)
      fprintf(stderr, "fake provider: openssl failed:\n%s\n",
              read_file_text(log).c_str());
  }
};
}  // namespace

static const certificates &test_certificates()
{
  // Made on the first call, which therefore takes as long as the openssl runs; C++ lets other
  // threads wait for it meanwhile. A failure is kept as well, so later calls do not try again.
  static const certificates made;
  return made;
}

// May be called before start(), and then makes the certificates itself.
std::string fake_provider::ca_file() { return test_certificates().ca; }

std::string fake_provider::untrusted_ca_file()
{
  return test_certificates().other_ca;
}

// --- json-c helpers ---------------------------------------------------------

static std::string string_member(json_object *object, const char *key)
{
  json_object *value = nullptr;
  // A missing key, a JSON null and a value that is not a string all come out as an empty string,
  // the last because json-c gives it a string length of 0. Taking the length from json-c keeps
  // zero bytes inside the text.
  if (!json_object_object_get_ex(object, key, &value)) return "";
  const char *text = json_object_get_string(value);
  return text == nullptr
             ? ""
             : std::string(text, static_cast<size_t>(
                                     json_object_get_string_len(value)));
}

static int int_member(json_object *object, const char *key)
{
  // A missing number reads as 0, which start() relies on when it requires ports above 0.
  json_object *value = nullptr;
  return json_object_object_get_ex(object, key, &value)
             ? json_object_get_int(value)
             : 0;
}

static bool bool_member(json_object *object, const char *key)
{
  json_object *value = nullptr;
  return json_object_object_get_ex(object, key, &value) &&
         json_object_get_boolean(value);
}

static json_object *new_string(std::string_view text)
{
  return json_object_new_string_len(text.data(), static_cast<int>(text.size()));
}

// Parses one answer line of the control channel; null unless {"ok":true,...}.
static json_object *parse_answer(const std::string &line)
{
  // Text that is not JSON and an answer without a true "ok" both give null; the latter is also
  // printed, so that the test's output shows the reason. The caller owns a returned object and
  // releases it with json_object_put.
  json_object *answer = json_tokener_parse(line.c_str());
  if (answer == nullptr) return nullptr;
  if (!bool_member(answer, "ok")) {
    fprintf(stderr, "fake provider: %s\n", line.c_str());
    json_object_put(answer);
    return nullptr;
  }
  return answer;
}

// --- fake_provider ----------------------------------------------------------

const std::string *fake_request::header(std::string_view name) const
{
  for (const auto &[key, value] : headers) {
    // The sizes are compared first, since strncasecmp alone would take "content" for a match of
    // "Content-Type", and a string_view need not end in a NUL. The first match is returned, as a
    // pointer that is valid while headers stays unchanged.
    if (key.size() == name.size() &&
        strncasecmp(key.data(), name.data(), name.size()) == 0)
      return &value;
  }
  return nullptr;
}

// stop() resets what it releases, so this does nothing more after an explicit stop().
fake_provider::~fake_provider() { stop(); }

bool fake_provider::start(int hosts_each)
{
  const certificates &certs = test_certificates();
  if (!certs.ok) return false;

  // Socket pairs rather than pipes: writes use MSG_NOSIGNAL, so a node that
  // died fails the command instead of killing the test with SIGPIPE.
  int in[2], out[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) < 0) return false;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) < 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  const std::string script = TESTS_SOURCE_DIR "/support/fake_provider.js";
  pid_ = fork();
  if (pid_ == 0) {
    // The copies at 0 and 1 stay open across exec, while the close-on-exec originals vanish.
    // Without that, node would hold the parent's end of its own input and could not see it end in
    // stop().
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    const std::string plain_count = std::to_string(hosts_each);
    // The order of the certificate and key pairs must fit the reading of other_https_ports further
    // down: after the main pair come the misnamed one at index 0, the untrusted one at 1 and the
    // extra hosts from 2. script and plain_count are named variables so that the pointers taken
    // from them last until execvp.
    std::vector<const char *> argv = {"node",
                                      script.c_str(),
                                      "--plain",
                                      plain_count.c_str(),
                                      certs.server_cert.c_str(),
                                      certs.server_key.c_str(),
                                      certs.misnamed_cert.c_str(),
                                      certs.server_key.c_str(),
                                      certs.untrusted_cert.c_str(),
                                      certs.server_key.c_str()};
    for (int i = 0; i < hosts_each; i++) {
      argv.push_back(certs.server_cert.c_str());
      argv.push_back(certs.server_key.c_str());
    }
    argv.push_back(nullptr);
    execvp(argv[0], const_cast<char **>(argv.data()));
    _exit(127);
  }
  // The parent drops the child's ends, so that a node that dies shows as end of file at once and
  // read_line() need not wait out its timeout.
  close(in[0]);
  close(out[1]);
  to_node_ = in[1];
  from_node_ = out[0];
  // The descriptors are stored before this test so that stop() can close them; with no pid it has
  // nothing to wait for.
  if (pid_ < 0) {
    stop();
    return false;
  }

  std::string line;
  json_object *ports = nullptr;
  if (read_line(&line, COMMAND_TIMEOUT_MS))
    ports = json_tokener_parse(line.c_str());
  // Covers silence, an early exit (a missing node ends with 127) and a line that is not JSON.
  if (ports == nullptr) {
    fprintf(stderr, "fake provider: node did not start\n");
    stop();
    return false;
  }
  https_port_ = int_member(ports, "https_port");
  http_port_ = int_member(ports, "http_port");
  json_object *others = nullptr;
  json_object_object_get_ex(ports, "other_https_ports", &others);
  misnamed_https_port_ =
      json_object_get_int(json_object_array_get_idx(others, 0));
  untrusted_https_port_ =
      json_object_get_int(json_object_array_get_idx(others, 1));
  json_object *plains = nullptr;
  json_object_object_get_ex(ports, "other_http_ports", &plains);
  for (int i = 0; i < hosts_each; i++) {
    // The first two entries are the misnamed and untrusted hosts, hence the + 2: with hosts_each
    // at 2 the extra HTTPS ports are entries 2 and 3, and their HTTP partners entries 0 and 1 of
    // the other list.
    extra_https_ports_.push_back(json_object_get_int(
        json_object_array_get_idx(others, static_cast<size_t>(i) + 2)));
    extra_http_ports_.push_back(json_object_get_int(
        json_object_array_get_idx(plains, static_cast<size_t>(i))));
  }
  json_object_put(ports);
  // On false here node is still running; stop() or the destructor ends it.
  return https_port_ > 0 && http_port_ > 0 && misnamed_https_port_ > 0 &&
         untrusted_https_port_ > 0;
}

void fake_provider::stop()
{
  if (to_node_ >= 0) close(to_node_);  // node exits when its input ends
  to_node_ = -1;
  if (pid_ > 0) {
    const long long deadline = monotonic_ms() + STOP_TIMEOUT_MS;
    // waitpid returns 0 while node runs; both its pid and an error end the loop. Past the deadline
    // node is killed, and the blocking waitpid then collects it so that no zombie stays.
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (monotonic_ms() >= deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      usleep(POLL_STEP_MS * 1000);
    }
  }
  pid_ = -1;
  if (from_node_ >= 0) close(from_node_);
  from_node_ = -1;
}

bool fake_provider::read_line(std::string *line, int timeout_ms)
{
  const long long deadline = monotonic_ms() + timeout_ms;
  for (;;) {
    // The buffer is searched before the socket is read, because one read may bring more than a
    // line: from "a\nb" the call returns "a" and keeps "b" for the next. A line cut short by the
    // timeout also stays in pending_.
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      *line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    // The time left is worked out anew in each round, so timeout_ms covers the whole line and not
    // each piece of it.
    const long long left = deadline - monotonic_ms();
    if (left <= 0) return false;
    pollfd watch{from_node_, POLLIN, 0};
    const int ready = poll(&watch, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[65536];
    const ssize_t count = read(from_node_, buffer, sizeof buffer);
    // An interrupted poll or read is no failure; it starts over with the time that is left.
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(count));
  }
}

json_object *fake_provider::command(const std::string &line)
{
  const std::string answer = control(line);
  // An empty answer means that no line came or that node is not running. A non-null result belongs
  // to the caller.
  if (answer.empty()) {
    fprintf(stderr, "fake provider: no answer to %.200s\n", line.c_str());
    return nullptr;
  }
  return parse_answer(answer);
}

std::string fake_provider::control(const std::string &line)
{
  std::string answer;
  // The newline ends the command, so line must not hold one itself. The tests run in this order so
  // that a stopped fake or a failed write does not wait for an answer.
  if (to_node_ < 0 || !write_all(to_node_, line + "\n") ||
      !read_line(&answer, COMMAND_TIMEOUT_MS))
    return "";
  return answer;
}

bool fake_provider::simple_command(const std::string &line)
{
  json_object *answer = command(line);
  // Putting null does nothing, and afterwards the pointer is compared but not followed.
  json_object_put(answer);
  return answer != nullptr;
}

// The control channel's ANSWER object for answer (caller releases it).
static json_object *answer_object(const fake_answer &answer)
{
  // Adding an object to another hands over its ownership, so releasing the returned root frees the
  // whole tree. Optional members are left out when they have their default value.
  json_object *scripted = json_object_new_object();
  json_object_object_add(scripted, "status",
                         json_object_new_int(answer.status));
  json_object *headers = json_object_new_array();
  for (const auto &[name, value] : answer.headers) {
    json_object *pair = json_object_new_array();
    json_object_array_add(pair, new_string(name));
    json_object_array_add(pair, new_string(value));
    json_object_array_add(headers, pair);
  }
  json_object_object_add(scripted, "headers", headers);
  // An ordinary body may hold arbitrary bytes, which a JSON string cannot carry, so it travels as
  // base64. With echo the body goes as plain text.
  if (answer.echo) {
    json_object_object_add(scripted, "body", new_string(answer.body));
    json_object_object_add(scripted, "echo", json_object_new_boolean(1));
  } else {
    json_object_object_add(scripted, "body_base64",
                           new_string(base64_encode(answer.body)));
  }
  if (!answer.encoding.empty())
    json_object_object_add(scripted, "encoding", new_string(answer.encoding));
  if (answer.delay_ms > 0)
    json_object_object_add(scripted, "delay_ms",
                           json_object_new_int(answer.delay_ms));
  if (answer.never)
    json_object_object_add(scripted, "never", json_object_new_boolean(1));
  if (answer.reset)
    json_object_object_add(scripted, "reset", json_object_new_boolean(1));
  if (answer.goaway)
    json_object_object_add(scripted, "goaway", json_object_new_boolean(1));
  if (answer.tcp_reset)
    json_object_object_add(scripted, "tcp_reset", json_object_new_boolean(1));
  if (answer.early)
    json_object_object_add(scripted, "early", json_object_new_boolean(1));
  // 0 is a value of its own here, so a negative number stands for not set.
  if (answer.drop_after >= 0)
    json_object_object_add(scripted, "drop_after",
                           json_object_new_int64(answer.drop_after));
  // The chunks go beside the body member and keep their order, each with its own delay and hold
  // flag.
  if (!answer.chunks.empty()) {
    json_object *chunks = json_object_new_array();
    for (const fake_chunk &chunk : answer.chunks) {
      json_object *piece = json_object_new_object();
      json_object_object_add(piece, "body_base64",
                             new_string(base64_encode(chunk.body)));
      json_object_object_add(piece, "delay_ms",
                             json_object_new_int(chunk.delay_ms));
      json_object_object_add(piece, "hold",
                             json_object_new_boolean(chunk.hold));
      json_object_array_add(chunks, piece);
    }
    json_object_object_add(scripted, "chunks", chunks);
  }
  return scripted;
}

bool fake_provider::script(std::string_view method, std::string_view path,
                           const fake_answer &answer)
{
  return script_sequence(method, path, {answer});
}

bool fake_provider::script_sequence(std::string_view method,
                                    std::string_view path,
                                    const std::vector<fake_answer> &answers)
{
  json_object *list = json_object_new_array();
  // The list passes to message when it is added below, so one release frees the answers too.
  for (const fake_answer &answer : answers)
    json_object_array_add(list, answer_object(answer));
  json_object *message = json_object_new_object();
  json_object_object_add(message, "cmd", json_object_new_string("script"));
  json_object_object_add(message, "method", new_string(method));
  json_object_object_add(message, "path", new_string(path));
  json_object_object_add(message, "answers", list);
  // The text belongs to message, so it is copied into line before message is released. The plain
  // style writes no line breaks, which keeps the command to a single line.
  const std::string line =
      json_object_to_json_string_ext(message, JSON_C_TO_STRING_PLAIN);
  json_object_put(message);

  return simple_command(line);
}

bool fake_provider::reset() { return simple_command(R"({"cmd":"reset"})"); }

std::vector<fake_request> fake_provider::requests()
{
  std::vector<fake_request> result;
  json_object *parsed = command(R"({"cmd":"requests"})");
  // A failed command gives an empty list too, the same result as when no request came; the reason
  // is then on standard error.
  if (parsed == nullptr) return result;
  json_object *list = nullptr;
  json_object_object_get_ex(parsed, "requests", &list);
  const size_t count = json_object_array_length(list);
  for (size_t i = 0; i < count; i++) {
    json_object *item = json_object_array_get_idx(list, i);
    fake_request request;
    request.method = string_member(item, "method");
    request.path = string_member(item, "path");
    request.http_version = string_member(item, "http_version");
    // Undoes the base64 in which the body arrives, so the test compares the raw bytes.
    request.body = base64_decode(string_member(item, "body_base64"));
    request.tls = bool_member(item, "tls");
    request.connection = int_member(item, "connection");
    request.answered = bool_member(item, "answered");
    request.aborted = bool_member(item, "aborted");
    request.chunks_sent = int_member(item, "chunks_sent");
    json_object *headers = nullptr;
    json_object_object_get_ex(item, "headers", &headers);
    // Headers come as pairs in an array, which keeps their order and lets a name appear more than
    // once.
    for (size_t h = 0; h < json_object_array_length(headers); h++) {
      json_object *pair = json_object_array_get_idx(headers, h);
      const char *name =
          json_object_get_string(json_object_array_get_idx(pair, 0));
      const char *value =
          json_object_get_string(json_object_array_get_idx(pair, 1));
      request.headers.emplace_back(name ? name : "", value ? value : "");
    }
    result.push_back(std::move(request));
  }
  // The strings were copied into result, so the parsed answer can go.
  json_object_put(parsed);
  return result;
}

bool fake_provider::wait_for_requests(size_t count, int timeout_ms)
{
  const long long deadline = monotonic_ms() + timeout_ms;
  for (;;) {
    // Asks for the number alone, which avoids fetching and decoding the requests in each round. A
    // command that fails ends the wait at once.
    json_object *parsed = command(R"({"cmd":"count"})");
    if (parsed == nullptr) return false;
    const auto seen = static_cast<size_t>(int_member(parsed, "count"));
    json_object_put(parsed);
    // More than count is also a success. As this comes before the deadline check, a timeout of 0
    // still asks once.
    if (seen >= count) return true;
    if (monotonic_ms() >= deadline) return false;
    usleep(POLL_STEP_MS * 1000);
  }
}

bool fake_provider::close_connections()
{
  return simple_command(R"({"cmd":"close_connections"})");
}

bool fake_provider::release() { return simple_command(R"({"cmd":"release"})"); }

bool fake_provider::wait_for_held(size_t count, int timeout_ms)
{
  const long long deadline = monotonic_ms() + timeout_ms;
  for (;;) {
    // The same polling as in wait_for_requests(), on the number the fake reports as held.
    json_object *parsed = command(R"({"cmd":"held"})");
    if (parsed == nullptr) return false;
    const auto held = static_cast<size_t>(int_member(parsed, "held"));
    json_object_put(parsed);
    if (held >= count) return true;
    if (monotonic_ms() >= deadline) return false;
    usleep(POLL_STEP_MS * 1000);
  }
}

header_list fake_provider::daemon_env() const
{
  // No proxy from the test's environment may stand between the two.
  header_list env{{"SSL_CERT_FILE", ca_file()}, {"NO_PROXY", "*"}};
  for (const char *name : PROVIDER_NAMES) {
    // These two get the plain HTTP port and the others the HTTPS port: "ollama" gives
    // VELTOD_OLLAMA_HOST with http_port_, "groq" gives VELTOD_GROQ_HOST with https_port_.
    const bool local = strcmp(name, "ollama") == 0 || strcmp(name, "mlx") == 0;
    env.emplace_back(
        host_variable(name),
        "127.0.0.1:" + std::to_string(local ? http_port_ : https_port_));
  }
  return env;
}

std::string host_variable(std::string_view provider)
{
  std::string name = "VELTOD_";
  for (const char c : provider)
    name += static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return name + "_HOST";
}
