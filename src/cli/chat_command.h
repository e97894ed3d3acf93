// A chat from the command line to the history: one exchange (velto
// PROMPT), or the pieces an interactive chat (velto chat) repeats.
#pragma once

#include <string>
#include <vector>

#include "cli/config.h"
#include "cli/daemon_keys.h"
#include "cli/history.h"
#include "cli/json_value.h"
#include "cli/options.h"
#include "providers/provider_entry.h"

// velto [options] PROMPT, velto models, as the command line says.
int run_chat_or_models(const cli_options &options);

// Everything a chat is sent with, found before anything is sent: each step
// refuses what it can, so that a mistake costs no round trip.
struct chat_setup {
  std::string socket_path;
  velto_config config;
  const config_template *chosen_template = nullptr;  // -t
  const provider_entry *row = nullptr;
  const char *token = nullptr;  // null: the daemon's key, or none needed
  std::string model;            // empty: the row's default
  std::string system;           // empty: none
  // The configuration's and the template's -o texts, then the command
  // line's (a later one of the same key wins).
  std::vector<std::string> body_options;
  // The daemon's info, asked at most once, and only when needed.
  bool asked_daemon = false;
  daemon_keys held;
  // The conversation the chat continues (-c, --cid) or starts; no db when
  // the history is off.
  history_db db;
  std::string conversation;
  json_ptr earlier;  // its messages so far, a JSON array
};

// Checks the command line, the configuration, the conversation and the
// row and credential (in that order). STATUS_OK or the exit status, the
// reason said on standard error.
int prepare_chat(const cli_options &options, chat_setup *setup);

// Sends a chat to another model (-m's meaning: an alias or a model) on
// the same row unless the alias names one. STATUS_OK or a usage status,
// the setup unchanged then.
int change_model(const cli_options &options, const std::string &model,
                 chat_setup *setup);

// Starts a new conversation: no earlier messages, a new id.
[[nodiscard]] bool start_conversation(chat_setup *setup);

// How one exchange is sent and shown.
struct exchange_options {
  bool stream = false;
  bool json = false;         // print the frames as they come
  bool cancellable = false;  // Ctrl-C ends the answer, not velto
};

// Sends text (content: its message content, text or parts) after the
// conversation's earlier messages, prints the answer and, when it
// succeeded, stores the exchange and adds both messages to earlier.
// Returns the session's exit status.
int chat_exchange(chat_setup *setup, const std::string &text,
                  json_object *content, const exchange_options &how);

// The user message content for text alone.
json_ptr text_content(const std::string &text);
