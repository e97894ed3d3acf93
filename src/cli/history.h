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

// The schema this velto writes (PRAGMA user_version). 1: the messages;
// 2: what answered them (token counts, latency, a cached answer).
inline constexpr int HISTORY_SCHEMA_VERSION = 2;

// $XDG_STATE_HOME/velto/history.db, else $HOME/.local/state/velto/
// history.db; empty when neither variable is set.
std::string default_history_path();

// Whether exchanges are stored: not with --no-log (no_log_option), nor
// with VELTO_NO_HISTORY set to anything but "" or "0".
bool history_wanted(bool no_log_option);

// Opens the database at path, creating it (mode 0600, its folder 0700) and
// its schema on first use, in WAL mode; a file of an older schema is
// migrated in one transaction. Null with a one-line reason in *error.
history_db open_history(const std::string &path, std::string *error);

struct stored_message {
  std::string role;     // "user" or "assistant"
  std::string content;  // user: the content as sent, in JSON; assistant:
                        // the answer's text
};

// A count the history does not know (an exchange of an older velto, a
// provider that reported none).
inline constexpr int64_t UNKNOWN_COUNT = -1;

struct exchange_record {
  int64_t id = 0;
  std::string conversation;
  std::string at;  // UTC, "YYYY-MM-DDTHH:MM:SSZ"
  // The row and model that answered (a fallback's when one did); model is
  // empty for exchanges an older velto stored without it.
  std::string provider;
  std::string model;
  std::string system;   // empty: none
  std::string prompt;   // the user's message as text
  std::string content;  // the user's message content as sent (JSON)
  std::string answer;
  int64_t input_tokens = UNKNOWN_COUNT;
  int64_t output_tokens = UNKNOWN_COUNT;
  int64_t cached_tokens = UNKNOWN_COUNT;
  int64_t latency_ms = UNKNOWN_COUNT;  // request sent to final frame
  bool cached = false;                 // the daemon answered from its cache
};

// A new conversation's id: 16 random hex digits.
std::string new_conversation_id();

// The conversation of the latest exchange; false when there is none.
bool latest_conversation(sqlite3 *db, std::string *id);

// True when a conversation of that id holds an exchange.
bool conversation_exists(sqlite3 *db, const std::string &id);

// The row and model of the conversation's latest exchange (model may be
// empty: an older velto's record); false when it has none.
bool conversation_route(sqlite3 *db, const std::string &id,
                        std::string *provider, std::string *model);

// The conversation's messages, oldest first: each exchange's user message
// and its answer.
bool conversation_messages(sqlite3 *db, const std::string &id,
                           std::vector<stored_message> *messages);

// Stores one exchange (record.id and record.at are set here).
bool record_exchange(sqlite3 *db, exchange_record *record, std::string *error);

// Every exchange of the conversation, oldest first.
bool conversation_exchanges(sqlite3 *db, const std::string &id,
                            std::vector<exchange_record> *found,
                            std::string *error);

// Deletes the conversation (an empty id: every one) and wipes its text from
// the file: *deleted counts the exchanges that went.
bool delete_conversations(sqlite3 *db, const std::string &id, int64_t *deleted,
                          std::string *error);

// The latest limit exchanges, newest first; only those whose prompt or answer
// hold query (full-text search) when query is not empty.
bool find_exchanges(sqlite3 *db, int limit, const std::string &query,
                    std::vector<exchange_record> *found, std::string *error);
