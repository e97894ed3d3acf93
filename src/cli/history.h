// velto's history: every exchange (the user's message and the answer) in a
// SQLite database, grouped in conversations, searchable in full text.
// Credentials are never stored: they travel in the request only, and the
// history keeps messages, never requests.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct sqlite_closer {
  void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
using history_db = std::unique_ptr<sqlite3, sqlite_closer>;

// The schema this velto writes (PRAGMA user_version).
inline constexpr int HISTORY_SCHEMA_VERSION = 1;

// $XDG_STATE_HOME/velto/history.db, else $HOME/.local/state/velto/
// history.db; empty when neither variable is set.
std::string default_history_path();

// Whether exchanges are stored: not with --no-log (no_log_option), nor
// with VELTO_NO_HISTORY set to anything but "" or "0".
bool history_wanted(bool no_log_option);

// Opens the database at path, creating it (mode 0600, its folder 0700) and
// its schema on first use, in WAL mode. Null with a one-line reason in
// *error.
history_db open_history(const std::string &path, std::string *error);

struct stored_message {
  std::string role;     // "user" or "assistant"
  std::string content;  // user: the content as sent, in JSON; assistant:
                        // the answer's text
};

struct exchange_record {
  int64_t id = 0;
  std::string conversation;
  std::string at;  // UTC, "YYYY-MM-DDTHH:MM:SSZ"
  std::string provider;
  std::string model;    // as asked; empty: the row's default
  std::string system;   // empty: none
  std::string prompt;   // the user's message as text
  std::string content;  // the user's message content as sent (JSON)
  std::string answer;
};

// A new conversation's id: 16 random hex digits.
std::string new_conversation_id();

// The conversation of the latest exchange; false when there is none.
bool latest_conversation(sqlite3 *db, std::string *id);

// True when a conversation of that id holds an exchange.
bool conversation_exists(sqlite3 *db, const std::string &id);

// The conversation's messages, oldest first: each exchange's user message
// and its answer.
bool conversation_messages(sqlite3 *db, const std::string &id,
                           std::vector<stored_message> *messages);

// Stores one exchange (record.id and record.at are set here).
bool record_exchange(sqlite3 *db, exchange_record *record, std::string *error);

// The latest limit exchanges, newest first; only those whose prompt or answer
// hold query (full-text search) when query is not empty.
bool find_exchanges(sqlite3 *db, int limit, const std::string &query,
                    std::vector<exchange_record> *found, std::string *error);
