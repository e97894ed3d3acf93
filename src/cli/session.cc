// The client side of one connection. The daemon sends zero or more delta
// frames while a streamed answer arrives, then exactly one reply frame, then
// closes; an older daemon (or a relayed answer) sends the reply frame alone,
// and the same loop reads both. Everything a person reads goes through
// here, so no message holds the credential: it is only ever in the request.
#include "cli/session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "cli/answer_text.h"
#include "cli/exit_status.h"
#include "cli/json_value.h"
#include "cli/reply.h"
#include "common/json_helpers.h"
#include "wire/frames.h"

namespace {

// What has gone to standard output so far.
struct output_state {
  bool printed_text = false;  // a delta's text has been written
};

// What the SIGINT handler looks at, which may only be such flags.
struct {
  // Set once a line of answer text is open on standard output.
  volatile sig_atomic_t line_open = 0;
  // A cancellable session's connection, which the handler shuts down: the
  // read in progress then ends, and the daemon sees the hang-up.
  volatile sig_atomic_t cancellable = 0;
  volatile sig_atomic_t cancel_fd = -1;
  volatile sig_atomic_t cancelled = 0;
} interrupt;

void on_interrupt(int)
{
  // Everything printed has been flushed (each piece is): ending the line
  // with write(2) keeps it in order.
  if (interrupt.line_open != 0) (void)!write(STDOUT_FILENO, "\n", 1);
  interrupt.line_open = 0;
  if (interrupt.cancellable == 0) _exit(STATUS_INTERRUPTED);
  interrupt.cancelled = 1;
  if (interrupt.cancel_fd >= 0) shutdown(interrupt.cancel_fd, SHUT_RDWR);
}

void handle_interrupt(bool cancel, int fd)
{
  interrupt.cancelled = 0;
  interrupt.cancellable = cancel ? 1 : 0;
  interrupt.cancel_fd = cancel ? fd : -1;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}

struct fd_closer {
  int fd;
  ~fd_closer() { close(fd); }
};

}  // namespace

static void print_bytes(const char *bytes, size_t len)
{
  fwrite(bytes, 1, len, stdout);
}

// Answer text: control characters escaped on a terminal.
static void print_answer_text(const char *bytes, size_t len)
{
  answer_printer printer(stdout, isatty(STDOUT_FILENO) == 1);
  printer.write(bytes, len);
  printer.finish();
}

// An error text from the provider or the daemon, on standard error; escaped
// like answer text when that is a terminal.
static void print_error_text(const std::string &text)
{
  answer_printer printer(stderr, isatty(STDERR_FILENO) == 1);
  printer.write(text.data(), text.size());
  printer.finish();
  fputc('\n', stderr);
}

static int report_connect_failure(const session_plan &plan, int error)
{
  if (error == ENOENT || error == ECONNREFUSED) {
    fprintf(stderr,
            "velto: veltod is not running: nothing listens on %s\n"
            "Start it with 'veltod', or once for good with "
            "'systemctl --user enable --now veltod.socket'.\n",
            plan.socket_path);
  } else {
    fprintf(stderr, "velto: cannot connect to veltod at %s: %s\n",
            plan.socket_path, strerror(error));
  }
  return STATUS_NO_DAEMON;
}

// The likely reason why the daemon closed without a reply.
static void explain_missing_reply(const session_plan &plan)
{
  if (plan.token_has_control_chars) {
    fputs(
        "The credential holds a control character (a stray newline?), "
        "which veltod refuses.\n",
        stderr);
  } else if (plan.command == cli_command::raw) {
    fputs(
        "Likely the request was refused: not a JSON object, an unknown "
        "provider, or a credential with control characters.\n",
        stderr);
  } else if (plan.command == cli_command::models) {
    fputs(
        "Likely the provider's model list was not JSON (a wrong host or "
        "an error page), or veltod gave up waiting for it.\n",
        stderr);
  } else {
    fputs(
        "Likely veltod refused the request or gave up on it (a time or "
        "size limit); 'veltod -d' shows why.\n",
        stderr);
  }
}

static int report_frame_failure(const session_plan &plan, frame_status status,
                                const owned_frame &frame, bool any_frame,
                                const output_state &output)
{
  // A cancelled answer: the hang-up is what ended the read, and the
  // handler has ended the line.
  if (interrupt.cancelled != 0) return STATUS_INTERRUPTED;
  if (output.printed_text) putchar('\n');  // end the partial answer's line
  switch (status) {
    case frame_status::end:
      if (any_frame) {
        fputs(
            "velto: veltod closed the connection before the end of the "
            "answer\n",
            stderr);
        return STATUS_NO_REPLY;
      }
      fputs("velto: veltod closed the connection without a reply.\n", stderr);
      explain_missing_reply(plan);
      return STATUS_NO_REPLY;
    case frame_status::cut_short:
      fputs("velto: veltod's reply was cut short\n", stderr);
      return STATUS_NO_REPLY;
    case frame_status::too_large:
      fprintf(stderr,
              "velto: veltod announced a reply of %zu bytes, more than velto "
              "accepts (%zu); it was not read\n",
              frame.len, MAX_REPLY_BYTES);
      return STATUS_FAILED;
    case frame_status::no_memory:
      fprintf(stderr, "velto: out of memory for a reply of %zu bytes\n",
              frame.len);
      return STATUS_FAILED;
    case frame_status::ok:
    case frame_status::timed_out:
    case frame_status::error:
      break;
  }
  fprintf(stderr, "velto: reading veltod's reply failed: %s\n",
          strerror(errno));
  return STATUS_FAILED;
}

static int report_error_reply(json_object *reply, const reply_reading &reading,
                              const output_state &output)
{
  if (output.printed_text) putchar('\n');
  fflush(stdout);
  print_error_text("velto: " + error_message(reply, reading));
  return STATUS_FAILED;
}

static int64_t count_member(json_object *usage, const char *name)
{
  json_object *count = member(usage, name);
  return json_object_is_type(count, json_type_int)
             ? json_object_get_int64(count)
             : -1;
}

static std::string string_of(json_object *reply, const char *name)
{
  json_object *value = member(reply, name);
  return json_object_is_type(value, json_type_string)
             ? json_object_get_string(value)
             : "";
}

// What the history keeps of a successful chat's final frame.
static void keep_answer(json_object *reply, const reply_reading &reading,
                        chat_answer *answer)
{
  answer->text.assign(reading.text, reading.text_len);
  answer->provider = string_of(reply, "provider");
  answer->model = string_of(reply, "model");
  json_object *usage = member(reply, "usage");
  answer->input_tokens = count_member(usage, "input_tokens");
  answer->output_tokens = count_member(usage, "output_tokens");
  answer->cached_tokens = count_member(usage, "cached_tokens");
  answer->cached =
      json_object_get_boolean(member(reply, "cached")) != 0 &&
      json_object_is_type(member(reply, "cached"), json_type_boolean);
}

// The final frame of a chat: the text (unless it streamed), one line per
// tool call, and a refusal on standard error.
static int finish_chat(const session_plan &plan, json_object *reply,
                       const reply_reading &reading, const output_state &output)
{
  if (reading.kind == reply_kind::error)
    return report_error_reply(reply, reading, output);
  if (reading.kind != reply_kind::text) {
    if (output.printed_text) putchar('\n');
    fputs(
        "velto: veltod's reply holds no answer text ('velto --json' shows "
        "it)\n",
        stderr);
    return STATUS_FAILED;
  }
  const std::string calls = tool_call_lines(reading);
  // The final frame repeats the whole text; what streamed is not repeated.
  // An answer that is only tool calls or a refusal prints no empty line.
  if (!output.printed_text) print_answer_text(reading.text, reading.text_len);
  if (output.printed_text || reading.text_len > 0 ||
      (calls.empty() && reading.refusal == nullptr))
    putchar('\n');
  print_answer_text(calls.data(), calls.size());
  if (plan.answer != nullptr) keep_answer(reply, reading, plan.answer);
  if (reading.refusal != nullptr) {
    fflush(stdout);
    print_error_text(std::string("velto: the model refused: ") +
                     json_object_get_string(reading.refusal));
    return STATUS_FAILED;
  }
  return STATUS_OK;
}

static int finish_models(json_object *reply, const reply_reading &reading)
{
  if (reading.kind == reply_kind::error)
    return report_error_reply(reply, reading, output_state{});
  if (reading.kind != reply_kind::models) {
    fputs(
        "velto: veltod's reply holds no model list ('velto models --json' "
        "shows it)\n",
        stderr);
    return STATUS_FAILED;
  }
  const size_t count = json_object_array_length(reading.models);
  for (size_t i = 0; i < count; i++) {
    json_object *name = json_object_array_get_idx(reading.models, i);
    if (!json_object_is_type(name, json_type_string)) continue;
    print_bytes(json_object_get_string(name),
                static_cast<size_t>(json_object_get_string_len(name)));
    putchar('\n');
  }
  return STATUS_OK;
}

// One frame of a chat or model list. Returns -1 to read on (a delta), else
// the exit status.
static int on_frame(const session_plan &plan, const owned_frame &frame,
                    output_state *output)
{
  const json_ptr reply = parse_whole_json(frame.data.get(), frame.len);
  if (reply == nullptr) {
    if (output->printed_text) putchar('\n');
    fprintf(stderr, "velto: veltod's reply is not valid JSON (%zu bytes)\n",
            frame.len);
    return STATUS_FAILED;
  }
  const reply_reading reading = read_reply(reply.get());
  if (plan.json) {
    print_bytes(frame.data.get(), frame.len);
    putchar('\n');
    fflush(stdout);
    if (reading.kind == reply_kind::delta) return -1;
    if (reading.kind == reply_kind::error)
      return report_error_reply(reply.get(), reading, output_state{});
    if (plan.answer != nullptr && reading.kind == reply_kind::text)
      keep_answer(reply.get(), reading, plan.answer);
    return STATUS_OK;
  }
  if (reading.kind == reply_kind::delta) {
    print_answer_text(reading.text, reading.text_len);
    fflush(stdout);
    if (reading.text_len > 0) output->printed_text = true;
    interrupt.line_open = output->printed_text ? 1 : 0;
    return -1;
  }
  if (plan.command == cli_command::models)
    return finish_models(reply.get(), reading);
  return finish_chat(plan, reply.get(), reading, *output);
}

// raw: every frame's payload as it came, one per line, until the daemon
// closes.
static int read_raw(const session_plan &plan, int fd)
{
  owned_frame frame;
  bool any_frame = false;
  for (;;) {
    const frame_status status =
        read_owned_frame(fd, MAX_REPLY_BYTES, -1, &frame);
    if (status == frame_status::end && any_frame) return STATUS_OK;
    if (status != frame_status::ok)
      return report_frame_failure(plan, status, frame, any_frame, {});
    any_frame = true;
    print_bytes(frame.data.get(), frame.len);
    putchar('\n');
    fflush(stdout);
  }
}

static int read_answer(const session_plan &plan, int fd)
{
  owned_frame frame;
  output_state output;
  bool any_frame = false;
  for (;;) {
    const frame_status status =
        read_owned_frame(fd, MAX_REPLY_BYTES, -1, &frame);
    if (status != frame_status::ok)
      return report_frame_failure(plan, status, frame, any_frame, output);
    any_frame = true;
    const int result = on_frame(plan, frame, &output);
    if (result >= 0) return result;
  }
}

static bool send_request(int fd, const session_plan &plan)
{
  return write_all(fd, encode_frame_header(
                           static_cast<uint32_t>(plan.request_len))) &&
         write_all(fd, std::string_view(plan.request, plan.request_len));
}

int run_session(const session_plan &plan)
{
  const int fd = connect_to_daemon(plan.socket_path);
  if (fd < 0) return report_connect_failure(plan, errno);
  handle_interrupt(plan.cancellable, fd);
  const fd_closer closer{fd};
  // A daemon that refuses the request may close before taking all of it;
  // what it said (nothing) is read all the same.
  (void)send_request(fd, plan);
  int status = plan.command == cli_command::raw ? read_raw(plan, fd)
                                                : read_answer(plan, fd);
  // The handler stays (an interactive chat sets its own before the next
  // prompt) but has no connection to end.
  interrupt.cancel_fd = -1;
  interrupt.line_open = 0;
  if (interrupt.cancelled != 0 && status != STATUS_OK)
    status = STATUS_INTERRUPTED;
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "velto: writing the answer failed: %s\n", strerror(errno));
    return STATUS_FAILED;
  }
  return status;
}
