// Which providers the running daemon holds a key for, from its info reply
// ("providers": [{"name", "has_key"}, ...]). Asked at most once per run, and
// only when the command line and the environment leave the question open.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct daemon_keys {
  bool answered = false;          // a daemon gave its info reply
  std::vector<std::string> rows;  // the rows it has a key for, table order
  // Each row's default model as the daemon has it set: {row, model}.
  std::vector<std::pair<std::string, std::string>> default_models;
};

// Asks the daemon at socket_path. No daemon, an older one that does not
// answer info requests, or one that takes longer than a moment: not
// answered, and nothing is printed. The rows of the daemon's providers file
// it names are put in force in this process too (providers/row_table.h), so
// that velto knows them as it knows the built-in rows: their names, default
// models and key variables.
daemon_keys ask_daemon_keys(const char *socket_path);

// True when keys names row.
bool daemon_has_key(const daemon_keys &keys, const char *row);

// The daemon's default model for row; empty when it did not say.
std::string daemon_default_model(const daemon_keys &keys, const char *row);
