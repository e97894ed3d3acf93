// velto chat: one conversation, prompt after prompt. On a terminal the
// line is edited with libedit and kept in an input history of its own;
// otherwise prompts are read from standard input a line at a time. Each
// answer streams, and Ctrl-C ends the answer in progress, not the chat.
#include "cli/chat_session.h"

#include <fcntl.h>
#include <histedit.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <string_view>

#include "cli/chat_command.h"
#include "cli/exit_status.h"
#include "common/json_helpers.h"

namespace {

constexpr const char *HELP =
    "  /model [NAME]    show the model, or change it (a model or an alias)\n"
    "  /system [TEXT]   show the system text, or set it ('/system -' "
    "clears it)\n"
    "  /clear           start a new conversation\n"
    "  /save FILE       write the conversation to FILE\n"
    "  /help            this text\n"
    "  /exit            end the chat (Ctrl-D too)\n"
    "A line ending in \\ goes on on the next line; a line \"\"\" opens a "
    "block that\n"
    "the next \"\"\" line closes. Ctrl-C ends the answer in progress.\n";

// The prompt's whole state, in one place.
struct {
  // Set by Ctrl-C while a prompt is read.
  volatile sig_atomic_t is_interrupted = 0;
  // What the prompt shows: the first line of an input, or a further one.
  bool is_continuing = false;
  // The signal mask outside the line editor, which read_key waits under.
  sigset_t mask_outside_editor{};
} prompt;

void on_prompt_interrupt(int) { prompt.is_interrupted = 1; }

// SIGINT ends the read in progress (no SA_RESTART) instead of velto.
void catch_interrupt_at_prompt()
{
  prompt.is_interrupted = 0;
  struct sigaction action {};
  action.sa_handler = on_prompt_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}

// libedit's own read(2) of a key ends on Ctrl-C only when the signal comes
// while it is blocked there. One that comes while libedit echoes a key or
// draws the prompt sets the flag all the same, and the read that follows
// then waits on a terminal that Ctrl-C has just emptied: the prompt hangs.
// So SIGINT is blocked while el_gets runs and let in only while this waits
// for a key, where a Ctrl-C that came at any moment ends the wait. Nor
// does Ctrl-C then cut short a write of libedit's (a terminal held with
// Ctrl-S holds it): that left standard output's error flag set, and the
// next answer was said to have failed to print.
int read_key(EditLine *, wchar_t *key)
{
  char bytes[MB_LEN_MAX];
  size_t held = 0;
  for (;;) {
    if (prompt.is_interrupted != 0) {
      errno = EINTR;
      return -1;
    }
    pollfd terminal{STDIN_FILENO, POLLIN, 0};
    if (ppoll(&terminal, 1, nullptr, &prompt.mask_outside_editor) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    const ssize_t got = read(STDIN_FILENO, bytes + held, 1);
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    held++;
    // A key is a character of the locale, one byte or more; bytes that
    // make none are dropped, as libedit's own read drops them, but the last
    // may begin the next character.
    for (;;) {
      mbstate_t state{};
      const size_t size = mbrtowc(key, bytes, held, &state);
      if (size == static_cast<size_t>(-2) && held < sizeof bytes) break;
      if (size <= held) return 1;
      if (held == 1) {
        held = 0;
        break;
      }
      bytes[0] = bytes[held - 1];
      held = 1;
    }
  }
}

// Runs el_gets with SIGINT let in only while read_key waits. A Ctrl-C after
// the last key read is taken once the mask is back, and also counts.
const char *edit_line(EditLine *editor, int *count)
{
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  sigprocmask(SIG_BLOCK, &interrupt, &prompt.mask_outside_editor);
  catch_interrupt_at_prompt();
  const char *read = el_gets(editor, count);
  sigprocmask(SIG_SETMASK, &prompt.mask_outside_editor, nullptr);
  return read;
}

struct editline_closer {
  void operator()(EditLine *editor) const { el_end(editor); }
};
struct history_closer {
  void operator()(History *kept) const { history_end(kept); }
};

const char *prompt_text(EditLine *)
{
  return prompt.is_continuing ? "... " : "> ";
}

// $XDG_STATE_HOME/velto/chat_history, beside the history database.
std::string input_history_path()
{
  std::string path = default_history_path();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return path.substr(0, slash + 1) + "chat_history";
}

// Reads a line at a time: libedit on a terminal, standard input otherwise.
class line_source {
 public:
  explicit line_source(bool terminal) : terminal_(terminal)
  {
    if (!terminal_) return;
    editor_.reset(el_init("velto", stdin, stdout, stderr));
    kept_.reset(history_init());
    if (editor_ == nullptr || kept_ == nullptr) {
      terminal_ = false;
      return;
    }
    HistEvent event;
    history(kept_.get(), &event, H_SETSIZE, 1000);
    history(kept_.get(), &event, H_SETUNIQUE, 1);
    path_ = input_history_path();
    if (!path_.empty()) history(kept_.get(), &event, H_LOAD, path_.c_str());
    el_set(editor_.get(), EL_EDITOR, "emacs");
    el_set(editor_.get(), EL_PROMPT, prompt_text);
    el_set(editor_.get(), EL_HIST, history, kept_.get());
    el_set(editor_.get(), EL_GETCFN, read_key);
    el_source(editor_.get(), nullptr);  // the user's ~/.editrc
    // Between prompts libedit puts the terminal in its "cooked" mode,
    // canonical input with echo unless told otherwise. Keys typed then,
    // while an answer arrives or before the next prompt is up, went to
    // the terminal's line editing: echoed there and again when libedit
    // read them, and a Ctrl-D made into the end of an empty line, which
    // reached libedit as a NUL and no longer ended the chat. Cooked mode
    // without canonical input and echo leaves every key as typed for the
    // next prompt; Ctrl-C still signals, and output is processed as before.
    // el_end gives the terminal back as it was found.
    el_set(editor_.get(), EL_SETTY, "-x", "-icanon", "-echo", nullptr);
  }

  ~line_source() { free(plain_); }

  line_source(const line_source &) = delete;
  line_source &operator=(const line_source &) = delete;

  enum class result : uint8_t { line, end, interrupted };

  // The next line, without its newline.
  result next(std::string *line)
  {
    if (!terminal_) {
      catch_interrupt_at_prompt();
      const ssize_t count = getline(&plain_, &plain_size_, stdin);
      if (count < 0) return errno == EINTR ? result::interrupted : result::end;
      line->assign(plain_, static_cast<size_t>(count));
    } else {
      int count = 0;
      const char *read = edit_line(editor_.get(), &count);
      if (prompt.is_interrupted != 0) {
        el_reset(editor_.get());
        fputc('\n', stdout);
        return result::interrupted;
      }
      if (read == nullptr || count <= 0) return result::end;
      line->assign(read, static_cast<size_t>(count));
    }
    if (!line->empty() && line->back() == '\n') line->pop_back();
    return result::line;
  }

  // Keeps an input for the arrow keys, now and in later chats.
  void remember(const std::string &input)
  {
    if (!terminal_ || input.empty()) return;
    HistEvent event;
    history(kept_.get(), &event, H_ENTER, input.c_str());
    if (path_.empty()) return;
    // Created private: inputs are as personal as the history itself.
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    history(kept_.get(), &event, H_SAVE, path_.c_str());
  }

  bool terminal() const { return terminal_; }

 private:
  bool terminal_;
  std::unique_ptr<EditLine, editline_closer> editor_;
  std::unique_ptr<History, history_closer> kept_;
  std::string path_;
  char *plain_ = nullptr;
  size_t plain_size_ = 0;
};

// One input: a line, lines joined by a trailing backslash, or a block
// between two """ lines. False at the end of input.
bool read_input(line_source *source, std::string *input)
{
  input->clear();
  std::string line;
  bool in_block = false;
  for (bool first = true;; first = false) {
    prompt.is_continuing = !first && (in_block || !input->empty());
    const line_source::result got = source->next(&line);
    if (got == line_source::result::interrupted) {
      // Ctrl-C drops what was typed so far, not the chat.
      input->clear();
      in_block = false;
      continue;
    }
    if (got == line_source::result::end) {
      // An input cut off by the end is still sent.
      return !input->empty() || in_block;
    }
    if (line == "\"\"\"") {
      if (in_block) return true;
      if (input->empty()) {
        in_block = true;
        continue;
      }
    }
    if (in_block) {
      input->append(line).push_back('\n');
      continue;
    }
    if (!line.empty() && line.back() == '\\') {
      line.pop_back();
      input->append(line).push_back('\n');
      continue;
    }
    input->append(line);
    return true;
  }
}

std::string model_shown(chat_setup *setup)
{
  if (!setup->model.empty()) return setup->model;
  if (!setup->asked_daemon)
    setup->held = ask_daemon_keys(setup->socket_path.c_str());
  setup->asked_daemon = true;
  const std::string model = daemon_default_model(setup->held, setup->row->name);
  return (model.empty() ? setup->row->default_model : model) + " (default)";
}

// The conversation as text: each message under a heading of its role.
bool save_conversation(const chat_setup &setup, const std::string &path)
{
  FILE *file = fopen(path.c_str(), "we");
  if (file == nullptr) return false;
  if (!setup.system.empty())
    fprintf(file, "## system\n\n%s\n\n", setup.system.c_str());
  json_object *messages = setup.earlier.get();
  const size_t count = json_object_array_length(messages);
  for (size_t i = 0; i < count; i++) {
    json_object *message = json_object_array_get_idx(messages, i);
    json_object *content = member(message, "content");
    fprintf(
        file, "## %s\n\n%s\n\n",
        json_object_get_string(member(message, "role")),
        json_object_is_type(content, json_type_string)
            ? json_object_get_string(content)
            : json_object_to_json_string_ext(content, JSON_C_TO_STRING_PLAIN));
  }
  const bool written = ferror(file) == 0;
  return fclose(file) == 0 && written;
}

// Runs one /command; false when it ends the chat.
bool run_slash_command(const cli_options &options, const std::string &input,
                       chat_setup *setup)
{
  const size_t space = input.find(' ');
  const std::string name = input.substr(0, space);
  std::string argument =
      space == std::string::npos ? "" : input.substr(space + 1);
  while (!argument.empty() && argument.back() == ' ') argument.pop_back();
  while (!argument.empty() && argument.front() == ' ') argument.erase(0, 1);
  if (name == "/exit" || name == "/quit") return false;
  if (name == "/help") {
    fputs(HELP, stdout);
  } else if (name == "/model") {
    if (!argument.empty() &&
        change_model(options, argument, setup) != STATUS_OK)
      return true;  // the reason is said; the chat goes on as it was
    printf("model %s on %s\n", model_shown(setup).c_str(), setup->row->name);
  } else if (name == "/system") {
    if (argument == "-") {
      setup->system.clear();
      puts("no system text");
    } else if (!argument.empty()) {
      setup->system = argument;
      puts("system text set");
    } else {
      puts(setup->system.empty() ? "no system text" : setup->system.c_str());
    }
  } else if (name == "/clear") {
    if (!start_conversation(setup)) {
      fputs("velto: out of memory\n", stderr);
      return false;
    }
    puts("a new conversation");
  } else if (name == "/save") {
    if (argument.empty()) {
      fputs("velto: /save needs a file name\n", stderr);
    } else if (!save_conversation(*setup, argument)) {
      fprintf(stderr, "velto: cannot write %s: %s\n", argument.c_str(),
              strerror(errno));
    } else {
      printf("saved to %s\n", argument.c_str());
    }
  } else {
    fprintf(stderr, "velto: unknown command %s (/help lists them)\n",
            name.c_str());
  }
  fflush(stdout);
  return true;
}

}  // namespace

int run_interactive_chat(const cli_options &options)
{
  chat_setup setup;
  int status = prepare_chat(options, &setup);
  if (status != STATUS_OK) return status;
  setlocale(LC_CTYPE, "");  // libedit reads characters, not bytes
  line_source source(isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1);
  if (source.terminal()) {
    printf("Chat with %s, model %s. /help for commands, Ctrl-D to end.\n",
           setup.row->name, model_shown(&setup).c_str());
    fflush(stdout);
  }
  exchange_options how;
  how.stream = true;
  how.cancellable = true;
  std::string input;
  status = STATUS_OK;
  while (read_input(&source, &input)) {
    source.remember(input);
    if (input.empty()) continue;
    if (input.front() == '/') {
      if (!run_slash_command(options, input, &setup)) break;
      continue;
    }
    // A template's prompt makes the message of each input, as -t does.
    if (setup.chosen_template != nullptr)
      input = apply_template_prompt(*setup.chosen_template, input);
    const json_ptr content = text_content(input);
    if (content == nullptr) {
      fputs("velto: out of memory\n", stderr);
      return STATUS_FAILED;
    }
    status = chat_exchange(&setup, input, content.get(), how);
    if (status == STATUS_INTERRUPTED) {
      fputs("velto: answer cancelled\n", stderr);
      status = STATUS_OK;
    }
  }
  if (source.terminal()) fputc('\n', stdout);
  return status;
}
