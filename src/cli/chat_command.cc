// The steps of a chat in order; each refuses what it can before anything is
// sent, so that a mistake costs no round trip.
#include "cli/chat_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cli/attachments.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/credentials.h"
#include "cli/daemon_keys.h"
#include "cli/exit_status.h"
#include "cli/history.h"
#include "cli/input.h"
#include "cli/keys_command.h"
#include "cli/provider_choice.h"
#include "cli/request.h"
#include "cli/session.h"
#include "common/json_helpers.h"
#include "protocol/frame_codec.h"
#include "providers/providers.h"

namespace {

int usage_error(const std::string &reason)
{
  fprintf(stderr, "velto: %s\n", reason.c_str());
  return STATUS_USAGE;
}

int out_of_memory()
{
  fputs("velto: out of memory\n", stderr);
  return STATUS_FAILED;
}

bool wants_stream(const cli_options &options)
{
  switch (options.stream) {
    case stream_choice::on:
      return true;
    case stream_choice::off:
      return false;
    case stream_choice::automatic:
      break;
  }
  // --json prints objects, which a person does not read as they come.
  return !options.json && isatty(STDOUT_FILENO) == 1;
}

int read_standard_input(owned_frame *text)
{
  switch (read_all_input(STDIN_FILENO, MAX_REQUEST_BYTES, text)) {
    case input_status::ok:
      return STATUS_OK;
    case input_status::too_large:
      return usage_error(
          "standard input is larger than veltod accepts (10 MiB)");
    case input_status::no_memory:
      return out_of_memory();
    case input_status::error:
      fprintf(stderr, "velto: reading standard input failed: %s\n",
              strerror(errno));
      break;
  }
  return STATUS_FAILED;
}

// The user's text: the words; or standard input when there are none (or
// just "-"); or, when text is piped in and words are given too, the piped
// text, a blank line, then the words.
int read_message_text(const cli_options &options, std::string *text)
{
  const bool stdin_only =
      options.word_count == 0 ||
      (options.word_count == 1 && strcmp(options.words[0], "-") == 0);
  const bool terminal = isatty(STDIN_FILENO) == 1;
  owned_frame piped;
  if (stdin_only || !terminal) {
    if (stdin_only && terminal)
      fputs(
          "velto: type the prompt, then Ctrl-D on a line of its own "
          "(or give it as arguments)\n",
          stderr);
    const int status = read_standard_input(&piped);
    if (status != STATUS_OK) return status;
    text->assign(piped.data.get(), piped.len);
  }
  if (stdin_only) return STATUS_OK;
  owned_frame words;
  if (!join_words(options.words, options.word_count, &words))
    return out_of_memory();
  if (!text->empty()) text->append(text->back() == '\n' ? "\n" : "\n\n");
  text->append(words.data.get(), words.len);
  return STATUS_OK;
}

// The user message's content: the text alone, or text and image parts.
json_ptr user_content(const std::string &text, const attachments &files)
{
  if (files.image_urls.empty())
    return json_ptr(
        json_object_new_string_len(text.data(), static_cast<int>(text.size())));
  json_ptr parts(json_object_new_array());
  json_ptr part(json_object_new_object());
  if (parts == nullptr || part == nullptr ||
      !add_member(part.get(), "type", json_object_new_string("text")) ||
      !add_member(part.get(), "text",
                  json_object_new_string_len(text.data(),
                                             static_cast<int>(text.size()))) ||
      json_object_array_add(parts.get(), part.get()) != 0)
    return nullptr;
  part.release();
  for (const std::string &url : files.image_urls) {
    json_ptr image(json_object_new_object());
    json_ptr inner(json_object_new_object());
    if (image == nullptr || inner == nullptr ||
        !add_member(inner.get(), "url",
                    json_object_new_string_len(url.data(),
                                               static_cast<int>(url.size()))) ||
        !add_member(image.get(), "type", json_object_new_string("image_url")) ||
        !add_member(image.get(), "image_url", inner.release()) ||
        json_object_array_add(parts.get(), image.get()) != 0)
      return nullptr;
    image.release();
  }
  return parts;
}

// The earlier messages of a conversation, as chat messages.
json_ptr earlier_messages(const std::vector<stored_message> &stored)
{
  json_ptr messages(json_object_new_array());
  if (messages == nullptr) return nullptr;
  for (const stored_message &message : stored) {
    json_ptr content;
    if (message.role == "user")
      content =
          parse_whole_json(message.content.c_str(), message.content.size());
    if (content == nullptr)
      content.reset(json_object_new_string_len(
          message.content.data(), static_cast<int>(message.content.size())));
    json_ptr object(json_object_new_object());
    if (object == nullptr ||
        !add_member(object.get(), "role",
                    json_object_new_string(message.role.c_str())) ||
        !add_member(object.get(), "content", content.release()) ||
        json_object_array_add(messages.get(), object.get()) != 0)
      return nullptr;
    object.release();
  }
  return messages;
}

int missing_key(const provider_entry &row)
{
  fprintf(stderr, "velto: no key for '%s': set ", row.name);
  print_key_variables(stderr, row);
  fprintf(stderr, ", give --token, or let veltod hold one: velto keys set %s\n",
          row.name);
  return STATUS_USAGE;
}

int no_provider()
{
  return usage_error("no provider: use -p NAME or set VELTO_PROVIDER");
}

int unknown_provider(const std::string &name, const std::string &where)
{
  fprintf(stderr, "velto: unknown provider '%s'%s (known: ", name.c_str(),
          where.c_str());
  print_provider_names(stderr);
  fputs(")\n", stderr);
  return STATUS_USAGE;
}

int unknown_template(const chat_setup &setup, const char *name)
{
  std::string known;
  for (const config_template &each : setup.config.templates)
    known += (known.empty() ? "" : ", ") + each.name;
  return usage_error(
      "no template '" + std::string(name) + "' in " + setup.config.path +
      (known.empty() ? " (it has none)" : " (known: " + known + ")"));
}

const char *lookup_environment(const char *name) { return getenv(name); }

const daemon_keys &daemon_info(chat_setup *setup)
{
  if (!setup->asked_daemon)
    setup->held = ask_daemon_keys(setup->socket_path.c_str());
  setup->asked_daemon = true;
  return setup->held;
}

int check_usage(const cli_options &options)
{
  if (options.continue_last && options.conversation_id != nullptr)
    return usage_error("give -c or --cid, not both");
  char reason[512] = "";
  if (!check_body_options(options.body_options.get(), options.body_option_count,
                          reason, sizeof reason))
    return usage_error(reason);
  return STATUS_OK;
}

// The -o texts of a file's options, checked as -o arguments are.
int take_body_options(const std::vector<std::string> &options,
                      const std::string &where, chat_setup *setup)
{
  std::vector<const char *> texts;
  for (const std::string &option : options) texts.push_back(option.c_str());
  char reason[512] = "";
  if (!check_body_options(texts.data(), texts.size(), reason, sizeof reason))
    return usage_error(where + ": options: " + reason);
  setup->body_options.insert(setup->body_options.end(), options.begin(),
                             options.end());
  return STATUS_OK;
}

int read_configuration(const cli_options &options, chat_setup *setup)
{
  setup->config.path = default_config_path();
  std::string error;
  if (!load_config(&setup->config, &error)) return usage_error(error);
  int status =
      take_body_options(setup->config.options, setup->config.path, setup);
  if (status != STATUS_OK) return status;
  if (options.template_name != nullptr) {
    setup->chosen_template =
        find_template(setup->config, options.template_name);
    if (setup->chosen_template == nullptr)
      return unknown_template(*setup, options.template_name);
    status = take_body_options(setup->chosen_template->options,
                               setup->config.path + ": template '" +
                                   setup->chosen_template->name + "'",
                               setup);
    if (status != STATUS_OK) return status;
  }
  for (size_t i = 0; i < options.body_option_count; i++)
    setup->body_options.emplace_back(options.body_options[i]);
  return STATUS_OK;
}

// The conversation this chat continues (-c, --cid) or starts, with the row
// and model that last answered in it (*row empty: a new one).
int open_conversation(const cli_options &options, chat_setup *setup,
                      std::string *row, std::string *model)
{
  const bool continues =
      options.continue_last || options.conversation_id != nullptr;
  setup->earlier.reset(json_object_new_array());
  if (setup->earlier == nullptr) return out_of_memory();
  if (!history_wanted(options.no_log)) {
    if (continues)
      return usage_error(
          "-c and --cid need the history, which VELTO_NO_HISTORY or "
          "--no-log turn off");
    return STATUS_OK;
  }
  const std::string path = default_history_path();
  std::string error;
  if (!path.empty()) setup->db = open_history(path, &error);
  if (setup->db == nullptr) {
    if (continues)
      return usage_error("no history: " +
                         (path.empty() ? "HOME is not set" : error));
    // The answer matters more than its record.
    if (!path.empty())
      fprintf(stderr, "velto: history is off this time: %s\n", error.c_str());
    return STATUS_OK;
  }
  sqlite3 *db = setup->db.get();
  std::string &id = setup->conversation;
  if (options.conversation_id != nullptr) {
    id = options.conversation_id;
    if (!conversation_exists(db, id))
      return usage_error("no conversation '" + id +
                         "' in the history ('velto logs' lists them)");
  } else if (options.continue_last) {
    if (!latest_conversation(db, &id))
      return usage_error("no conversation to continue yet");
  } else {
    id = new_conversation_id();
    return STATUS_OK;
  }
  std::vector<stored_message> stored;
  if (!conversation_messages(db, id, &stored) ||
      !conversation_route(db, id, row, model))
    return usage_error("the history cannot be read: " +
                       std::string(sqlite3_errmsg(db)));
  setup->earlier = earlier_messages(stored);
  return setup->earlier == nullptr ? out_of_memory() : STATUS_OK;
}

// What names the row and the model, most explicit first: the command line;
// a continued conversation's own (when the command line names neither);
// the template; then the configuration's chain.
struct route_words {
  const char *provider = nullptr;
  const char *model = nullptr;
  bool model_is_exact = false;  // the conversation's: never an alias
};

route_words route_words_of(const cli_options &options, const chat_setup &setup,
                           const std::string &conversation_row,
                           const std::string &conversation_model)
{
  route_words words{options.provider, options.model, false};
  if (words.provider == nullptr && words.model == nullptr &&
      !conversation_row.empty()) {
    words.provider = conversation_row.c_str();
    if (!conversation_model.empty()) words.model = conversation_model.c_str();
    words.model_is_exact = true;
    return words;
  }
  if (const config_template *chosen = setup.chosen_template) {
    if (words.provider == nullptr && !chosen->provider.empty())
      words.provider = chosen->provider.c_str();
    if (words.model == nullptr && !chosen->model.empty())
      words.model = chosen->model.c_str();
  }
  return words;
}

int find_route(const cli_options &options, const route_words &words,
               chat_setup *setup)
{
  const config_alias *alias = words.model != nullptr && !words.model_is_exact
                                  ? find_alias(setup->config, words.model)
                                  : nullptr;
  const provider_choice choice = choose_provider(
      words.provider, alias, setup->config, lookup_environment,
      [setup]() -> const daemon_keys & { return daemon_info(setup); });
  if (choice.name.empty()) return no_provider();
  if (choice.row == nullptr)
    return unknown_provider(
        choice.name, alias != nullptr ? " in alias '" + alias->name + "'" : "");
  const provider_entry &row = *choice.row;
  // A provider whose key the daemon holds gets none from the environment.
  const bool in_keys_file = options.token == nullptr &&
                            keys_file_has_key(row.name, lookup_environment);
  const char *token =
      in_keys_file ? nullptr
                   : choose_credential(options.token, row, lookup_environment);
  // A chat to a provider with no key anywhere would come back as the
  // provider's refusal: said here, before anything is sent.
  if (options.command != cli_command::models && token == nullptr &&
      !row.needs_no_key && !in_keys_file &&
      !daemon_has_key(daemon_info(setup), row.name))
    return missing_key(row);
  std::string source;
  setup->row = &row;
  setup->token = token;
  setup->model = choose_model(words.model, alias, setup->config, row, &source);
  return STATUS_OK;
}

// Sends request to the setup's row with plan's way of reading the answer
// (command, json, answer, cancellable).
int send(session_plan plan, const chat_setup &setup, json_object *request)
{
  plan.request = json_object_to_json_string_length(
      request, JSON_C_TO_STRING_PLAIN, &plan.request_len);
  if (plan.request == nullptr) return out_of_memory();
  if (plan.request_len > MAX_REQUEST_BYTES)
    return usage_error("the request is larger than veltod accepts (10 MiB)");
  plan.provider = setup.row->name;
  for (const char *c = setup.token; c != nullptr && *c != '\0'; c++)
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f)
      plan.token_has_control_chars = true;
  plan.socket_path = setup.socket_path.c_str();
  return run_session(plan);
}

int64_t milliseconds_since(const timespec &start)
{
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000 +
         (now.tv_nsec - start.tv_nsec) / 1000000;
}

// The model that answered: the one the reply names, else the one asked,
// else the daemon's default for the row (its table's when it did not say).
std::string answering_model(chat_setup *setup, const chat_answer &answer,
                            const provider_entry &row)
{
  if (!answer.model.empty()) return answer.model;
  if (answer.provider.empty() && !setup->model.empty()) return setup->model;
  std::string model = daemon_default_model(daemon_info(setup), row.name);
  return model.empty() ? row.default_model : model;
}

bool append_message(json_object *messages, const char *role,
                    json_object *content)
{
  json_ptr message(json_object_new_object());
  if (message == nullptr || content == nullptr ||
      !add_member(message.get(), "role", json_object_new_string(role)) ||
      !add_member(message.get(), "content", json_object_get(content)))
    return false;
  return append_element(messages, message.release());
}

void store_exchange(chat_setup *setup, const std::string &text,
                    json_object *content, const chat_answer &answer,
                    int64_t latency_ms)
{
  // The messages, never the request: the credential is not stored.
  const provider_entry *answered =
      answer.provider.empty() ? setup->row : find_provider(answer.provider);
  if (answered == nullptr) answered = setup->row;
  exchange_record record;
  record.conversation = setup->conversation;
  record.provider = answered->name;
  record.model = answering_model(setup, answer, *answered);
  record.system = setup->system;
  record.prompt = text;
  record.content =
      json_object_to_json_string_ext(content, JSON_C_TO_STRING_PLAIN);
  record.answer = answer.text;
  record.input_tokens = answer.input_tokens;
  record.output_tokens = answer.output_tokens;
  record.cached_tokens = answer.cached_tokens;
  record.latency_ms = latency_ms;
  record.cached = answer.cached;
  std::string error;
  if (!record_exchange(setup->db.get(), &record, &error))
    fprintf(stderr, "velto: the exchange was not stored in the history: %s\n",
            error.c_str());
}

}  // namespace

json_ptr text_content(const std::string &text)
{
  return json_ptr(
      json_object_new_string_len(text.data(), static_cast<int>(text.size())));
}

int prepare_chat(const cli_options &options, chat_setup *setup)
{
  int status = check_usage(options);
  if (status != STATUS_OK) return status;
  std::string socket_storage;
  const char *socket_path = daemon_socket_path(options, &socket_storage);
  if (socket_path == nullptr)
    return usage_error(
        "HOME is not set: give --socket PATH or set VELTO_SOCKET");
  setup->socket_path = socket_path;
  status = read_configuration(options, setup);
  if (status != STATUS_OK) return status;
  std::string row;
  std::string model;
  if (options.command != cli_command::models) {
    status = open_conversation(options, setup, &row, &model);
    if (status != STATUS_OK) return status;
  }
  status =
      find_route(options, route_words_of(options, *setup, row, model), setup);
  if (status != STATUS_OK) return status;
  const config_template *chosen = setup->chosen_template;
  if (options.system != nullptr) {
    setup->system = options.system;
  } else if (chosen != nullptr && !chosen->system.empty()) {
    setup->system = chosen->system;
  } else {
    setup->system = setup->config.system;
  }
  return STATUS_OK;
}

int change_model(const cli_options &options, const std::string &model,
                 chat_setup *setup)
{
  // An alias that names a row moves the chat to it; a plain model stays
  // on the row.
  const config_alias *alias = find_alias(setup->config, model);
  route_words words;
  words.provider =
      alias != nullptr && !alias->provider.empty() ? nullptr : setup->row->name;
  words.model = model.c_str();
  const provider_entry *row = setup->row;
  const char *token = setup->token;
  const std::string before = setup->model;
  const int status = find_route(options, words, setup);
  if (status != STATUS_OK) {
    setup->row = row;
    setup->token = token;
    setup->model = before;
  }
  return status;
}

bool start_conversation(chat_setup *setup)
{
  setup->earlier.reset(json_object_new_array());
  setup->conversation = new_conversation_id();
  return setup->earlier != nullptr;
}

int chat_exchange(chat_setup *setup, const std::string &text,
                  json_object *content, const exchange_options &how)
{
  std::vector<const char *> body_options;
  for (const std::string &option : setup->body_options)
    body_options.push_back(option.c_str());
  chat_parts parts;
  parts.provider = setup->row->name;
  parts.token = setup->token;
  parts.model = setup->model.empty() ? nullptr : setup->model.c_str();
  parts.system = setup->system.empty() ? nullptr : setup->system.c_str();
  parts.earlier = setup->earlier.get();
  parts.content = content;
  parts.body_options = body_options.data();
  parts.body_option_count = body_options.size();
  parts.stream = how.stream;
  char reason[512] = "";
  const json_ptr request = build_chat_request(parts, reason, sizeof reason);
  if (request == nullptr)
    return strcmp(reason, "out of memory") == 0 ? out_of_memory()
                                                : usage_error(reason);
  chat_answer answer;
  session_plan plan;
  plan.json = how.json;
  plan.answer = &answer;
  plan.cancellable = how.cancellable;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const int status = send(plan, *setup, request.get());
  if (status != STATUS_OK) return status;
  const int64_t latency_ms = milliseconds_since(start);
  if (setup->db != nullptr)
    store_exchange(setup, text, content, answer, latency_ms);
  // The conversation goes on with this exchange.
  const json_ptr said = text_content(answer.text);
  if (!append_message(setup->earlier.get(), "user", content) ||
      !append_message(setup->earlier.get(), "assistant", said.get()))
    return out_of_memory();
  return STATUS_OK;
}

int run_chat_or_models(const cli_options &options)
{
  chat_setup setup;
  int status = prepare_chat(options, &setup);
  if (status != STATUS_OK) return status;
  if (options.command == cli_command::models) {
    const json_ptr request = build_models_request(setup.row->name, setup.token);
    if (request == nullptr) return out_of_memory();
    session_plan plan;
    plan.command = cli_command::models;
    plan.json = options.json;
    return send(plan, setup, request.get());
  }

  attachments files;
  std::string error;
  if (!read_attachments(options.files, MAX_REQUEST_BYTES, &files, &error))
    return usage_error(error);
  std::string text;
  status = read_message_text(options, &text);
  if (status != STATUS_OK) return status;
  if (setup.chosen_template != nullptr)
    text = apply_template_prompt(*setup.chosen_template, text);
  text.insert(0, files.context);
  const json_ptr content = user_content(text, files);
  if (content == nullptr) return out_of_memory();
  exchange_options how;
  how.stream = wants_stream(options);
  how.json = options.json;
  return chat_exchange(&setup, text, content.get(), how);
}
