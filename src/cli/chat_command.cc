// The steps of a chat in order; each refuses what it can before anything is
// sent, so that a mistake costs no round trip.
#include "cli/chat_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The conversation this chat continues (-c, --cid) or starts.
struct conversation {
  history_db db;
  std::string id;
  std::vector<stored_message> earlier;
};

int open_conversation(const cli_options &options, conversation *talk)
{
  const bool continues =
      options.continue_last || options.conversation_id != nullptr;
  if (!history_wanted(options.no_log)) {
    if (continues)
      return usage_error(
          "-c and --cid need the history, which VELTO_NO_HISTORY or "
          "--no-log turn off");
    return STATUS_OK;
  }
  const std::string path = default_history_path();
  std::string error;
  if (!path.empty()) talk->db = open_history(path, &error);
  if (talk->db == nullptr) {
    if (continues)
      return usage_error("no history: " +
                         (path.empty() ? "HOME is not set" : error));
    // The answer matters more than its record.
    if (!path.empty())
      fprintf(stderr, "velto: history is off this time: %s\n", error.c_str());
    return STATUS_OK;
  }
  if (options.conversation_id != nullptr) {
    talk->id = options.conversation_id;
    if (!conversation_exists(talk->db.get(), talk->id))
      return usage_error("no conversation '" + talk->id +
                         "' in the history ('velto logs' lists them)");
  } else if (options.continue_last) {
    if (!latest_conversation(talk->db.get(), &talk->id))
      return usage_error("no conversation to continue yet");
  } else {
    talk->id = new_conversation_id();
    return STATUS_OK;
  }
  if (!conversation_messages(talk->db.get(), talk->id, &talk->earlier))
    return usage_error("the history cannot be read: " +
                       std::string(sqlite3_errmsg(talk->db.get())));
  return STATUS_OK;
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

int unknown_provider(const std::string &name)
{
  fprintf(stderr, "velto: unknown provider '%s' (known: ", name.c_str());
  print_provider_names(stderr);
  fputs(")\n", stderr);
  return STATUS_USAGE;
}

const char *lookup_environment(const char *name) { return getenv(name); }

int send(const cli_options &options, const char *socket_path,
         json_object *request, const provider_entry &row, const char *token,
         std::string *answer)
{
  session_plan plan;
  plan.command = options.command;
  plan.json = options.json;
  plan.request = json_object_to_json_string_length(
      request, JSON_C_TO_STRING_PLAIN, &plan.request_len);
  if (plan.request == nullptr) return out_of_memory();
  if (plan.request_len > MAX_REQUEST_BYTES)
    return usage_error("the request is larger than veltod accepts (10 MiB)");
  plan.provider = row.name;
  for (const char *c = token; c != nullptr && *c != '\0'; c++)
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f)
      plan.token_has_control_chars = true;
  plan.answer = answer;
  plan.socket_path = socket_path;
  return run_session(plan);
}

// What a chat or a model list is sent with, found before anything is read:
// the configuration, the row and the credential.
struct route {
  velto_config config;
  const config_alias *alias = nullptr;
  const provider_entry *row = nullptr;
  const char *token = nullptr;
};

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

int find_route(const cli_options &options, const char *socket_path, route *out)
{
  out->config.path = default_config_path();
  std::string error;
  if (!load_config(&out->config, &error)) return usage_error(error);
  std::vector<const char *> config_options;
  for (const std::string &option : out->config.options)
    config_options.push_back(option.c_str());
  char reason[512] = "";
  if (!check_body_options(config_options.data(), config_options.size(), reason,
                          sizeof reason))
    return usage_error(out->config.path + ": options: " + reason);

  // The daemon is asked at most once, and only when needed.
  bool asked = false;
  daemon_keys held;
  const auto daemon_keys_of = [&]() -> const daemon_keys & {
    if (!asked) held = ask_daemon_keys(socket_path);
    asked = true;
    return held;
  };
  out->alias = options.model != nullptr ? find_alias(out->config, options.model)
                                        : nullptr;
  const provider_choice choice =
      choose_provider(options.provider, out->alias, out->config,
                      lookup_environment, daemon_keys_of);
  if (choice.name.empty()) return no_provider();
  if (choice.row == nullptr) return unknown_provider(choice.name);
  out->row = choice.row;
  // A provider whose key the daemon holds gets none from the environment.
  const bool in_keys_file =
      options.token == nullptr &&
      keys_file_has_key(out->row->name, lookup_environment);
  out->token = in_keys_file ? nullptr
                            : choose_credential(options.token, *out->row,
                                                lookup_environment);
  // A chat to a provider with no key anywhere would come back as the
  // provider's refusal: said here, before anything is sent.
  if (options.command == cli_command::chat && out->token == nullptr &&
      !out->row->needs_no_key && !in_keys_file &&
      !daemon_has_key(daemon_keys_of(), out->row->name))
    return missing_key(*out->row);
  return STATUS_OK;
}

}  // namespace

int run_chat_or_models(const cli_options &options)
{
  int status = check_usage(options);
  if (status != STATUS_OK) return status;
  std::string socket_storage;
  const char *socket_path = daemon_socket_path(options, &socket_storage);
  if (socket_path == nullptr)
    return usage_error(
        "HOME is not set: give --socket PATH or set VELTO_SOCKET");
  route chosen;
  status = find_route(options, socket_path, &chosen);
  if (status != STATUS_OK) return status;
  const velto_config &config = chosen.config;
  const provider_entry &row = *chosen.row;
  const char *token = chosen.token;

  if (options.command == cli_command::models) {
    const json_ptr request = build_models_request(row.name, token);
    if (request == nullptr) return out_of_memory();
    return send(options, socket_path, request.get(), row, token, nullptr);
  }

  attachments files;
  std::string error;
  if (!read_attachments(options.files, MAX_REQUEST_BYTES, &files, &error))
    return usage_error(error);
  std::string text;
  status = read_message_text(options, &text);
  if (status != STATUS_OK) return status;
  text.insert(0, files.context);

  conversation talk;
  status = open_conversation(options, &talk);
  if (status != STATUS_OK) return status;
  const json_ptr content = user_content(text, files);
  const json_ptr earlier = earlier_messages(talk.earlier);
  if (content == nullptr || earlier == nullptr) return out_of_memory();

  std::string model_source;
  const std::string model =
      choose_model(options.model, chosen.alias, config, row, &model_source);
  const char *system = options.system;
  if (system == nullptr && !config.system.empty())
    system = config.system.c_str();
  // The configuration's options first: a -o of the same key replaces one.
  std::vector<const char *> body_options;
  for (const std::string &option : config.options)
    body_options.push_back(option.c_str());
  for (size_t i = 0; i < options.body_option_count; i++)
    body_options.push_back(options.body_options[i]);

  chat_parts parts;
  parts.provider = row.name;
  parts.token = token;
  parts.model = model.empty() ? nullptr : model.c_str();
  parts.system = system;
  parts.earlier = earlier.get();
  parts.content = content.get();
  parts.body_options = body_options.data();
  parts.body_option_count = body_options.size();
  parts.stream = wants_stream(options);
  char reason[512] = "";
  const json_ptr request = build_chat_request(parts, reason, sizeof reason);
  if (request == nullptr)
    return strcmp(reason, "out of memory") == 0 ? out_of_memory()
                                                : usage_error(reason);

  std::string answer;
  status = send(options, socket_path, request.get(), row, token,
                talk.db != nullptr ? &answer : nullptr);
  if (status != STATUS_OK || talk.db == nullptr) return status;
  // The messages, never the request: the credential is not stored.
  exchange_record record;
  record.conversation = talk.id;
  record.provider = row.name;
  record.model = model;
  record.system = system != nullptr ? system : "";
  record.prompt = text;
  record.content =
      json_object_to_json_string_ext(content.get(), JSON_C_TO_STRING_PLAIN);
  record.answer = answer;
  if (!record_exchange(talk.db.get(), &record, &error))
    fprintf(stderr, "velto: the exchange was not stored in the history: %s\n",
            error.c_str());
  return status;
}
