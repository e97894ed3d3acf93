// The history database: schema creation and migration by user_version, and
// the few statements velto runs.
#include "cli/history.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr const char *SCHEMA_V1 =
    "CREATE TABLE conversations ("
    "  id TEXT PRIMARY KEY,"
    "  started TEXT NOT NULL);"
    "CREATE TABLE exchanges ("
    "  id INTEGER PRIMARY KEY,"
    "  conversation TEXT NOT NULL REFERENCES conversations(id),"
    "  at TEXT NOT NULL,"
    "  provider TEXT NOT NULL,"
    "  model TEXT NOT NULL,"
    "  system TEXT NOT NULL,"
    "  prompt TEXT NOT NULL,"
    "  content TEXT NOT NULL,"
    "  answer TEXT NOT NULL);"
    "CREATE INDEX exchanges_by_conversation ON exchanges(conversation, id);"
    // The full-text index reads its text from exchanges; the triggers keep
    // it in step.
    "CREATE VIRTUAL TABLE exchanges_text USING fts5("
    "  prompt, answer, content='exchanges', content_rowid='id');"
    "CREATE TRIGGER exchanges_indexed AFTER INSERT ON exchanges BEGIN"
    "  INSERT INTO exchanges_text(rowid, prompt, answer)"
    "  VALUES (new.id, new.prompt, new.answer);"
    "END;"
    "CREATE TRIGGER exchanges_unindexed AFTER DELETE ON exchanges BEGIN"
    "  INSERT INTO exchanges_text(exchanges_text, rowid, prompt, answer)"
    "  VALUES ('delete', old.id, old.prompt, old.answer);"
    "END;"
    "PRAGMA user_version = 1;";

struct statement_finalizer {
  void operator()(sqlite3_stmt *statement) const
  {
    sqlite3_finalize(statement);
  }
};
using statement_ptr = std::unique_ptr<sqlite3_stmt, statement_finalizer>;

statement_ptr prepare(sqlite3 *db, const char *sql)
{
  sqlite3_stmt *statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
    return nullptr;
  return statement_ptr(statement);
}

void bind_text(sqlite3_stmt *statement, int index, const std::string &text)
{
  sqlite3_bind_text(statement, index, text.data(),
                    static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string column_text(sqlite3_stmt *statement, int column)
{
  const auto *text =
      reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
  return text == nullptr
             ? std::string()
             : std::string(text, static_cast<size_t>(
                                     sqlite3_column_bytes(statement, column)));
}

std::string utc_now()
{
  const time_t now = time(nullptr);
  tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// Creates each missing folder of path's parent, mode 0700.
bool make_parent_folders(const std::string &path, std::string *error)
{
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = folder + ": " + strerror(errno);
      return false;
    }
  }
  return true;
}

// The schema version the file holds; -1 when it cannot be read.
int schema_version(sqlite3 *db)
{
  const statement_ptr version = prepare(db, "PRAGMA user_version");
  if (version == nullptr || sqlite3_step(version.get()) != SQLITE_ROW)
    return -1;
  return sqlite3_column_int(version.get(), 0);
}

bool set_up_schema(sqlite3 *db, std::string *error)
{
  if (schema_version(db) == HISTORY_SCHEMA_VERSION) return true;
  // The version is read again inside the write lock: two velto processes
  // starting on a new file at once create the schema once.
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    *error = sqlite3_errmsg(db);
    return false;
  }
  const int found = schema_version(db);
  char *why = nullptr;
  if (found < 0) {
    *error = sqlite3_errmsg(db);
  } else if (found > HISTORY_SCHEMA_VERSION) {
    *error = "its schema (version " + std::to_string(found) +
             ") is newer than this velto knows (" +
             std::to_string(HISTORY_SCHEMA_VERSION) + ")";
  } else if (found == 0 &&
             sqlite3_exec(db, SCHEMA_V1, nullptr, nullptr, &why) != SQLITE_OK) {
    // Version 0 is a new file; later versions migrate from here, one step
    // each, inside the same transaction.
    *error = why != nullptr ? why : "cannot create its schema";
    sqlite3_free(why);
  }
  if (error->empty() &&
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK)
    return true;
  if (error->empty()) *error = sqlite3_errmsg(db);
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return false;
}

}  // namespace

std::string default_history_path()
{
  const char *xdg = getenv("XDG_STATE_HOME");
  if (xdg != nullptr && xdg[0] == '/')
    return std::string(xdg) + "/velto/history.db";
  const char *home = getenv("HOME");
  if (home == nullptr || home[0] == '\0') return "";
  return std::string(home) + "/.local/state/velto/history.db";
}

bool history_wanted(bool no_log_option)
{
  const char *off = getenv("VELTO_NO_HISTORY");
  return !no_log_option &&
         (off == nullptr || off[0] == '\0' || strcmp(off, "0") == 0);
}

history_db open_history(const std::string &path, std::string *error)
{
  if (!make_parent_folders(path, error)) return nullptr;
  // Created here with the mode it keeps: SQLite gives its -wal and -shm
  // files the database file's mode.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = path + ": " + strerror(errno);
    return nullptr;
  }
  close(fd);
  sqlite3 *raw = nullptr;
  const int opened =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  history_db db(raw);
  if (opened != SQLITE_OK) {
    *error = path + ": " + (raw != nullptr ? sqlite3_errmsg(raw) : "no memory");
    return nullptr;
  }
  // Another velto may be writing at the same moment.
  sqlite3_busy_timeout(db.get(), 5000);
  if (sqlite3_exec(db.get(), "PRAGMA journal_mode=WAL", nullptr, nullptr,
                   nullptr) != SQLITE_OK ||
      !set_up_schema(db.get(), error)) {
    if (error->empty()) *error = sqlite3_errmsg(db.get());
    *error = path + ": " + *error;
    return nullptr;
  }
  return db;
}

std::string new_conversation_id()
{
  unsigned char bytes[8] = {};
  if (getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
    // Never short for 8 bytes once the pool is ready; the time keeps ids
    // apart if it is not.
    const auto now = static_cast<uint64_t>(time(nullptr));
    memcpy(bytes, &now, sizeof bytes);
  }
  char text[17];
  for (size_t i = 0; i < sizeof bytes; i++)
    snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  return text;
}

bool latest_conversation(sqlite3 *db, std::string *id)
{
  const statement_ptr query = prepare(
      db, "SELECT conversation FROM exchanges ORDER BY id DESC LIMIT 1");
  if (query == nullptr || sqlite3_step(query.get()) != SQLITE_ROW) return false;
  *id = column_text(query.get(), 0);
  return true;
}

bool conversation_exists(sqlite3 *db, const std::string &id)
{
  const statement_ptr query =
      prepare(db, "SELECT 1 FROM exchanges WHERE conversation = ? LIMIT 1");
  if (query == nullptr) return false;
  bind_text(query.get(), 1, id);
  return sqlite3_step(query.get()) == SQLITE_ROW;
}

bool conversation_messages(sqlite3 *db, const std::string &id,
                           std::vector<stored_message> *messages)
{
  const statement_ptr query =
      prepare(db,
              "SELECT content, answer FROM exchanges WHERE conversation = ? "
              "ORDER BY id");
  if (query == nullptr) return false;
  bind_text(query.get(), 1, id);
  int step;
  while ((step = sqlite3_step(query.get())) == SQLITE_ROW) {
    messages->push_back({"user", column_text(query.get(), 0)});
    messages->push_back({"assistant", column_text(query.get(), 1)});
  }
  return step == SQLITE_DONE;
}

bool record_exchange(sqlite3 *db, exchange_record *record, std::string *error)
{
  record->at = utc_now();
  const statement_ptr conversation = prepare(
      db, "INSERT OR IGNORE INTO conversations(id, started) VALUES (?, ?)");
  const statement_ptr exchange =
      prepare(db,
              "INSERT INTO exchanges(conversation, at, provider, model, "
              "system, prompt, content, answer) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  if (conversation == nullptr || exchange == nullptr) {
    *error = sqlite3_errmsg(db);
    return false;
  }
  bind_text(conversation.get(), 1, record->conversation);
  bind_text(conversation.get(), 2, record->at);
  const std::string *values[] = {&record->conversation, &record->at,
                                 &record->provider,     &record->model,
                                 &record->system,       &record->prompt,
                                 &record->content,      &record->answer};
  for (size_t i = 0; i < std::size(values); i++)
    bind_text(exchange.get(), static_cast<int>(i) + 1, *values[i]);
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) !=
          SQLITE_OK ||
      sqlite3_step(conversation.get()) != SQLITE_DONE ||
      sqlite3_step(exchange.get()) != SQLITE_DONE ||
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(db);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  record->id = sqlite3_last_insert_rowid(db);
  return true;
}

bool find_exchanges(sqlite3 *db, int limit, const std::string &query,
                    std::vector<exchange_record> *found, std::string *error)
{
  static constexpr const char *COLUMNS =
      "SELECT e.id, e.conversation, e.at, e.provider, e.model, e.system, "
      "e.prompt, e.content, e.answer FROM exchanges e ";
  const std::string sql =
      std::string(COLUMNS) +
      (query.empty() ? ""
                     : "JOIN exchanges_text t ON t.rowid = e.id "
                       "WHERE exchanges_text MATCH ? ") +
      "ORDER BY e.id DESC LIMIT ?";
  const statement_ptr statement = prepare(db, sql.c_str());
  if (statement == nullptr) {
    *error = sqlite3_errmsg(db);
    return false;
  }
  int next = 1;
  if (!query.empty()) {
    // The text is searched as one phrase, so that quotes and FTS5 operators
    // in it are plain characters.
    std::string phrase = "\"";
    for (char c : query) {
      phrase.push_back(c);
      if (c == '"') phrase.push_back('"');
    }
    phrase.push_back('"');
    bind_text(statement.get(), next++, phrase);
  }
  sqlite3_bind_int(statement.get(), next, limit);
  int step;
  while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
    exchange_record record;
    record.id = sqlite3_column_int64(statement.get(), 0);
    std::string *texts[] = {
        &record.conversation, &record.at,     &record.provider, &record.model,
        &record.system,       &record.prompt, &record.content,  &record.answer};
    for (size_t i = 0; i < std::size(texts); i++)
      *texts[i] = column_text(statement.get(), static_cast<int>(i) + 1);
    found->push_back(std::move(record));
  }
  if (step != SQLITE_DONE) {
    *error = sqlite3_errmsg(db);
    return false;
  }
  return true;
}
