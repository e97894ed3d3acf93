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

// What answered: counts are NULL where unknown, as they are for every
// exchange stored before.
constexpr const char *MIGRATION_V2 =
    "ALTER TABLE exchanges ADD COLUMN input_tokens INTEGER;"
    "ALTER TABLE exchanges ADD COLUMN output_tokens INTEGER;"
    "ALTER TABLE exchanges ADD COLUMN cached_tokens INTEGER;"
    "ALTER TABLE exchanges ADD COLUMN latency_ms INTEGER;"
    "ALTER TABLE exchanges ADD COLUMN cached INTEGER NOT NULL DEFAULT 0;"
    "PRAGMA user_version = 2;";

// Each step takes a file from the version before it to its own; a new file
// (version 0) takes them all.
constexpr const char *SCHEMA_STEPS[] = {SCHEMA_V1, MIGRATION_V2};
static_assert(std::size(SCHEMA_STEPS) == HISTORY_SCHEMA_VERSION);

// The columns an exchange is read with, in exchange_record's order.
constexpr const char *EXCHANGE_COLUMNS =
    "SELECT e.id, e.conversation, e.at, e.provider, e.model, e.system, "
    "e.prompt, e.content, e.answer, e.input_tokens, e.output_tokens, "
    "e.cached_tokens, e.latency_ms, e.cached FROM exchanges e ";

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

// A count, or NULL for an unknown one.
void bind_count(sqlite3_stmt *statement, int index, int64_t count)
{
  if (count < 0) {
    sqlite3_bind_null(statement, index);
  } else {
    sqlite3_bind_int64(statement, index, count);
  }
}

int64_t column_count(sqlite3_stmt *statement, int column)
{
  return sqlite3_column_type(statement, column) == SQLITE_NULL
             ? UNKNOWN_COUNT
             : sqlite3_column_int64(statement, column);
}

// The exchange on the statement's current row (EXCHANGE_COLUMNS).
exchange_record read_exchange(sqlite3_stmt *statement)
{
  exchange_record record;
  record.id = sqlite3_column_int64(statement, 0);
  std::string *texts[] = {
      &record.conversation, &record.at,     &record.provider, &record.model,
      &record.system,       &record.prompt, &record.content,  &record.answer};
  for (size_t i = 0; i < std::size(texts); i++)
    *texts[i] = column_text(statement, static_cast<int>(i) + 1);
  int64_t *counts[] = {&record.input_tokens, &record.output_tokens,
                       &record.cached_tokens, &record.latency_ms};
  for (size_t i = 0; i < std::size(counts); i++)
    *counts[i] = column_count(statement, static_cast<int>(i) + 9);
  record.cached = sqlite3_column_int(statement, 13) != 0;
  return record;
}

// Every exchange the statement yields, in its order.
bool read_exchanges(sqlite3 *db, sqlite3_stmt *statement,
                    std::vector<exchange_record> *found, std::string *error)
{
  int step;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW)
    found->push_back(read_exchange(statement));
  if (step == SQLITE_DONE) return true;
  *error = sqlite3_errmsg(db);
  return false;
}

bool run_in_transaction(sqlite3 *db, const char *sql, std::string *error)
{
  char *why = nullptr;
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) ==
          SQLITE_OK &&
      sqlite3_exec(db, sql, nullptr, nullptr, &why) == SQLITE_OK &&
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK)
    return true;
  *error = why != nullptr ? why : sqlite3_errmsg(db);
  sqlite3_free(why);
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return false;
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
  // starting on a file at once create or migrate its schema once.
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    *error = sqlite3_errmsg(db);
    return false;
  }
  const int found = schema_version(db);
  if (found < 0) {
    *error = sqlite3_errmsg(db);
  } else if (found > HISTORY_SCHEMA_VERSION) {
    *error = "its schema (version " + std::to_string(found) +
             ") is newer than this velto knows (" +
             std::to_string(HISTORY_SCHEMA_VERSION) + ")";
  }
  // The steps after the file's version, all inside the one transaction: a
  // failed step leaves the file as it was.
  for (int step = found;
       error->empty() && step >= 0 && step < HISTORY_SCHEMA_VERSION; step++) {
    char *why = nullptr;
    if (sqlite3_exec(db, SCHEMA_STEPS[step], nullptr, nullptr, &why) !=
        SQLITE_OK) {
      *error = "cannot bring its schema to version " +
               std::to_string(step + 1) + ": " +
               (why != nullptr ? why : sqlite3_errmsg(db));
    }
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

bool conversation_route(sqlite3 *db, const std::string &id,
                        std::string *provider, std::string *model)
{
  const statement_ptr query =
      prepare(db,
              "SELECT provider, model FROM exchanges WHERE conversation = ? "
              "ORDER BY id DESC LIMIT 1");
  if (query == nullptr) return false;
  bind_text(query.get(), 1, id);
  if (sqlite3_step(query.get()) != SQLITE_ROW) return false;
  *provider = column_text(query.get(), 0);
  *model = column_text(query.get(), 1);
  return true;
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
              "system, prompt, content, answer, input_tokens, output_tokens, "
              "cached_tokens, latency_ms, cached) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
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
  const int64_t counts[] = {record->input_tokens, record->output_tokens,
                            record->cached_tokens, record->latency_ms};
  for (size_t i = 0; i < std::size(counts); i++)
    bind_count(exchange.get(), static_cast<int>(i) + 9, counts[i]);
  sqlite3_bind_int(exchange.get(), 13, record->cached ? 1 : 0);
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

bool conversation_exchanges(sqlite3 *db, const std::string &id,
                            std::vector<exchange_record> *found,
                            std::string *error)
{
  const statement_ptr statement = prepare(
      db,
      (std::string(EXCHANGE_COLUMNS) + "WHERE e.conversation = ? ORDER BY e.id")
          .c_str());
  if (statement == nullptr) {
    *error = sqlite3_errmsg(db);
    return false;
  }
  bind_text(statement.get(), 1, id);
  return read_exchanges(db, statement.get(), found, error);
}

bool delete_conversations(sqlite3 *db, const std::string &id, int64_t *deleted,
                          std::string *error)
{
  // Deleted text is overwritten in the file, the full-text index is
  // rebuilt without it, and the journal is emptied into the file: what a
  // person deleted is not left to be read from the disk.
  if (sqlite3_exec(db, "PRAGMA secure_delete = ON", nullptr, nullptr,
                   nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(db);
    return false;
  }
  const statement_ptr count = prepare(
      db, id.empty() ? "SELECT count(*) FROM exchanges"
                     : "SELECT count(*) FROM exchanges WHERE conversation = ?");
  if (count == nullptr) {
    *error = sqlite3_errmsg(db);
    return false;
  }
  if (!id.empty()) bind_text(count.get(), 1, id);
  *deleted = sqlite3_step(count.get()) == SQLITE_ROW
                 ? sqlite3_column_int64(count.get(), 0)
                 : 0;
  std::string sql;
  if (id.empty()) {
    sql = "DELETE FROM exchanges; DELETE FROM conversations;";
  } else {
    // The id is a literal of SQL's own quoting.
    char *quoted = sqlite3_mprintf("%Q", id.c_str());
    if (quoted == nullptr) {
      *error = "out of memory";
      return false;
    }
    sql = std::string("DELETE FROM exchanges WHERE conversation = ") + quoted +
          "; DELETE FROM conversations WHERE id = " + quoted + ";";
    sqlite3_free(quoted);
  }
  sql += "INSERT INTO exchanges_text(exchanges_text) VALUES ('optimize');";
  if (!run_in_transaction(db, sql.c_str(), error)) return false;
  sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr,
               nullptr);
  return true;
}

bool find_exchanges(sqlite3 *db, int limit, const std::string &query,
                    std::vector<exchange_record> *found, std::string *error)
{
  const std::string sql =
      std::string(EXCHANGE_COLUMNS) +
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
  return read_exchanges(db, statement.get(), found, error);
}
