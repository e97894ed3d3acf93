// The table of rows in force, and the rows it makes: a user's row, or a
// built-in row moved under another base URL. A made row owns its strings
// and is freed with the last table that lists it; the built-in rows are the
// program's own and never freed.
#include "providers/row_table.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

struct made_row {
  provider_entry entry;
  unsigned tables = 0;             // tables that list it
  user_row_definition definition;  // a user's row
  base_url_override moved;         // a moved built-in row (name set)
  std::string chat_url;            // a moved built-in row's URLs
  std::string models_url;
  std::vector<const char *> header_lines;  // null-ended
  std::vector<const char *> model_names;   // null-ended
};

// The name each user slot holds while rows of that name live.
struct slot_record {
  char name[MAX_ROW_NAME + 1] = {};
  uint32_t generation = 0;
  unsigned rows = 0;  // made rows alive in it
};

}  // namespace

struct row_table {
  unsigned pins = 0;  // the table in force counts as one
  size_t count = 0;
  const provider_entry *rows[MAX_TABLE_ROWS] = {};
  made_row *made[MAX_TABLE_ROWS] = {};  // null for a built-in row
  row_fallback fallbacks[ROW_SLOTS] = {};
  row_table_plan plan;  // what the table was made from
};

// The rows' whole state, in one place; constinit, as other files' static
// initializers (a test's table of requests) may look rows up before this
// file's would run.
static constinit struct {
  row_table *current = nullptr;  // the table in force
  // The table lookups go to while a scope names one, else null: the one in
  // force.
  row_table *lookup_scope = nullptr;
  slot_record slots[ROW_SLOTS];  // the built-in rows' slots are never taken
  uint32_t last_generation = 0;
  // Serials 1 to PROVIDER_COUNT are the built-in rows'.
  uint64_t last_serial = PROVIDER_COUNT;
  env_lookup_fn fallback_lookup = nullptr;
  // The last fallback setting refused: its name (room for "VELTOD_", the
  // longest row name and "_FALLBACK"), and what it allows: the table it was
  // read for is not in force, so its rows are named here.
  char bad_setting[MAX_ROW_NAME + 32] = {};
} tables;

// What the last refused fallback setting allows, apart from the constinit
// state above: only the settings, read once main runs, write it, so it needs
// no constant initializer (clang 14 gives std::string none).
static std::string refused_allowed;

// A made row whose last table went: its slot is let go with the last row of
// its name.
static void free_made_row(made_row *row)
{
  if (row->entry.source == row_source::user) {
    slot_record &slot = tables.slots[row->entry.slot];
    if (--slot.rows == 0) slot.name[0] = '\0';
  }
  delete row;
}

static void release_table(row_table *table)
{
  if (table == nullptr || --table->pins > 0) return;
  for (size_t i = 0; i < table->count; i++) {
    made_row *row = table->made[i];
    if (row != nullptr && --row->tables == 0) free_made_row(row);
  }
  delete table;
}

// The table of the built-in rows alone, in force until start-up reads the
// providers file. Null when memory runs out.
static row_table *builtin_table()
{
  auto *table = new (std::nothrow) row_table;
  if (table == nullptr) return nullptr;
  table->pins = 1;
  table->count = PROVIDER_COUNT;
  for (size_t i = 0; i < PROVIDER_COUNT; i++)
    table->rows[i] = &provider_table[i];
  return table;
}

static row_table *in_force()
{
  if (tables.current == nullptr) tables.current = builtin_table();
  return tables.current;
}

static row_table *for_lookups()
{
  return tables.lookup_scope != nullptr ? tables.lookup_scope : in_force();
}

row_lookup_scope::row_lookup_scope(const rows_pin &rows)
    : before_(tables.lookup_scope)
{
  if (rows.table_ != nullptr) tables.lookup_scope = rows.table_;
}

row_lookup_scope::~row_lookup_scope() { tables.lookup_scope = before_; }

// ---- pins

rows_pin::rows_pin(row_table *table) : table_(table)
{
  if (table_ != nullptr) table_->pins++;
}

rows_pin::rows_pin(const rows_pin &other) : rows_pin(other.table_) {}

rows_pin &rows_pin::operator=(const rows_pin &other)
{
  if (this == &other) return *this;
  if (other.table_ != nullptr) other.table_->pins++;
  release_table(table_);
  table_ = other.table_;
  return *this;
}

rows_pin::rows_pin(rows_pin &&other) noexcept : table_(other.table_)
{
  other.table_ = nullptr;
}

rows_pin &rows_pin::operator=(rows_pin &&other) noexcept
{
  if (this == &other) return *this;
  release_table(table_);
  table_ = other.table_;
  other.table_ = nullptr;
  return *this;
}

rows_pin::~rows_pin() { release_table(table_); }

size_t rows_pin::size() const { return table_ != nullptr ? table_->count : 0; }

const provider_entry *rows_pin::operator[](size_t i) const
{
  return table_ != nullptr && i < table_->count ? table_->rows[i] : nullptr;
}

static const provider_entry *find_in(const row_table *table,
                                     std::string_view name)
{
  if (table == nullptr) return nullptr;
  for (size_t i = 0; i < table->count; i++)
    if (name == table->rows[i]->name) return table->rows[i];
  return nullptr;
}

const provider_entry *rows_pin::find(std::string_view name) const
{
  return find_in(table_, name);
}

rows_pin pin_rows() { return rows_pin(for_lookups()); }

size_t row_count()
{
  const row_table *table = in_force();
  return table != nullptr ? table->count : 0;
}

const provider_entry *row_at(size_t i)
{
  const row_table *table = in_force();
  return table != nullptr && i < table->count ? table->rows[i] : nullptr;
}

const provider_entry *find_provider(std::string_view name)
{
  const row_table *table = for_lookups();
  if (table == nullptr)  // memory ran out before the first table was made
    for (const provider_entry *row = provider_table; row->name; row++)
      if (name == row->name) return row;
  return find_in(table, name);
}

const row_fallback *provider_fallbacks()
{
  static const row_fallback none[ROW_SLOTS] = {};
  const row_table *table = for_lookups();
  return table != nullptr ? table->fallbacks : none;
}

// ---- URLs

std::string builtin_base_url(const provider_entry &row)
{
  const std::string_view chat = row.chat_url;
  if (row.models_url == nullptr)
    return std::string(chat.substr(0, chat.rfind('/')));
  const std::string_view models = row.models_url;
  size_t same = 0;
  while (same < chat.size() && same < models.size() &&
         chat[same] == models[same])
    same++;
  // Every row's two URLs part after the host's '/' at the latest.
  return std::string(chat.substr(0, chat.rfind('/', same - 1)));
}

static std::string moved_url(const char *url, const std::string &old_base,
                             const std::string &new_base)
{
  return new_base + (url + old_base.size());
}

// ---- making rows

static const char *const *null_ended(const std::vector<std::string> &texts,
                                     std::vector<const char *> *pointers)
{
  if (texts.empty()) return nullptr;
  for (const std::string &text : texts) pointers->push_back(text.c_str());
  pointers->push_back(nullptr);
  return pointers->data();
}

static made_row *new_made_row()
{
  auto *row = new (std::nothrow) made_row;
  if (row != nullptr) row->entry.serial = ++tables.last_serial;
  return row;
}

// Built-in row index moved under override's base URL.
static made_row *make_moved_row(size_t index, const base_url_override &moved)
{
  made_row *row = new_made_row();
  if (row == nullptr) return nullptr;
  const provider_entry &builtin = provider_table[index];
  const std::string old_base = builtin_base_url(builtin);
  const uint64_t serial = row->entry.serial;
  row->moved = moved;
  row->chat_url = moved_url(builtin.chat_url, old_base, moved.base_url);
  if (builtin.models_url != nullptr)
    row->models_url = moved_url(builtin.models_url, old_base, moved.base_url);
  row->entry = builtin;
  row->entry.chat_url = row->chat_url.c_str();
  row->entry.models_url =
      builtin.models_url != nullptr ? row->models_url.c_str() : nullptr;
  row->entry.serial = serial;
  return row;
}

// The slot of user row name: the one its namesakes live in, else a free
// one with a new generation; false when none is free.
static bool take_slot(const std::string &name, uint16_t *slot,
                      uint32_t *generation)
{
  size_t free_slot = 0;
  for (size_t i = PROVIDER_COUNT; i < ROW_SLOTS; i++) {
    if (tables.slots[i].rows > 0 && name == tables.slots[i].name) {
      *slot = static_cast<uint16_t>(i);
      *generation = tables.slots[i].generation;
      tables.slots[i].rows++;
      return true;
    }
    if (tables.slots[i].rows == 0 && free_slot == 0) free_slot = i;
  }
  if (free_slot == 0) return false;
  slot_record &record = tables.slots[free_slot];
  snprintf(record.name, sizeof record.name, "%s", name.c_str());
  record.generation = ++tables.last_generation;
  record.rows = 1;
  *slot = static_cast<uint16_t>(free_slot);
  *generation = record.generation;
  return true;
}

static made_row *make_user_row(const user_row_definition &definition)
{
  made_row *row = new_made_row();
  if (row == nullptr) return nullptr;
  if (!take_slot(definition.name, &row->entry.slot, &row->entry.generation)) {
    delete row;
    return nullptr;
  }
  row->definition = definition;
  const user_row_definition &own = row->definition;
  provider_entry &entry = row->entry;
  entry.name = own.name.c_str();
  entry.chat_url = own.chat_url.c_str();
  entry.models_url = own.models_url.empty() ? nullptr : own.models_url.c_str();
  entry.default_model = own.default_model.c_str();
  entry.dialect = own.dialect;
  entry.credential = own.credential;
  entry.model_list = own.model_list;
  entry.fixed_header = nullptr;
  entry.paging = own.paging;
  entry.stream_usage_option = own.stream_usage_option;
  entry.key_variables[0] = own.key_env.empty() ? nullptr : own.key_env.c_str();
  entry.needs_no_key = own.credential == credential_style::none;
  entry.multiplexes = own.multiplexes;
  entry.streams = own.streams;
  entry.source = row_source::user;
  entry.extra_headers = null_ended(own.headers, &row->header_lines);
  entry.model_names = null_ended(own.models, &row->model_names);
  return row;
}

// The row of old equal to what is asked for, to be kept as it is.
static made_row *kept_moved_row(const row_table *old, size_t index,
                                const base_url_override &moved)
{
  made_row *row = old->made[index];
  return row != nullptr && row->moved == moved ? row : nullptr;
}

static made_row *kept_user_row(const row_table *old,
                               const user_row_definition &definition)
{
  for (size_t i = PROVIDER_COUNT; i < old->count; i++)
    if (old->made[i] != nullptr && old->made[i]->definition == definition)
      return old->made[i];
  return nullptr;
}

static const base_url_override *override_of(const row_table_plan &plan,
                                            const char *name)
{
  for (const base_url_override &moved : plan.overrides)
    if (moved.name == name) return &moved;
  return nullptr;
}

// Adds row (made, or kept from the old table) to table; false when it is
// null (memory or slots ran out).
static bool add_row(row_table *table, made_row *row)
{
  if (row == nullptr) return false;
  row->tables++;
  table->made[table->count] = row;
  table->rows[table->count++] = &row->entry;
  return true;
}

static bool fill_rows(row_table *table, const row_table *old)
{
  for (size_t i = 0; i < PROVIDER_COUNT; i++) {
    const base_url_override *moved =
        override_of(table->plan, provider_table[i].name);
    if (moved == nullptr) {
      table->rows[table->count++] = &provider_table[i];
      continue;
    }
    made_row *kept = old != nullptr ? kept_moved_row(old, i, *moved) : nullptr;
    if (!add_row(table, kept != nullptr ? kept : make_moved_row(i, *moved)))
      return false;
  }
  for (const user_row_definition &definition : table->plan.rows) {
    if (table->count == MAX_TABLE_ROWS) return false;
    made_row *kept = old != nullptr ? kept_user_row(old, definition) : nullptr;
    if (!add_row(table, kept != nullptr ? kept : make_user_row(definition)))
      return false;
  }
  return true;
}

// ---- default fallbacks

void fallback_setting_name(std::string_view name, char *out, size_t size)
{
  std::string text = "VELTOD_";
  for (char c : name)
    text += c == '-'
                ? '_'
                : static_cast<char>(toupper(static_cast<unsigned char>(c)));
  text += "_FALLBACK";
  snprintf(out, size, "%s", text.c_str());
}

// "row" or "row:model": another row of table, and a model name fit for a
// body.
static bool read_fallback(const row_table *table, const provider_entry *row,
                          const char *value, row_fallback *out)
{
  const char *colon = strchr(value, ':');
  const size_t name_len =
      colon != nullptr ? static_cast<size_t>(colon - value) : strlen(value);
  out->row = find_in(table, std::string_view(value, name_len));
  out->model = colon != nullptr ? colon + 1 : nullptr;
  return out->row != nullptr && out->row != row &&
         (out->model == nullptr || is_valid_model_setting(out->model));
}

static bool fill_fallbacks(row_table *table, const char **bad_name,
                           const char **bad_value)
{
  if (tables.fallback_lookup == nullptr) return true;
  for (size_t i = 0; i < table->count; i++) {
    const provider_entry *row = table->rows[i];
    fallback_setting_name(row->name, tables.bad_setting,
                          sizeof tables.bad_setting);
    const char *value = tables.fallback_lookup(tables.bad_setting);
    if (value == nullptr ||
        read_fallback(table, row, value, &table->fallbacks[row->slot]))
      continue;
    *bad_name = tables.bad_setting;
    *bad_value = value;
    refused_allowed = "ROW or ROW:MODEL, ROW another provider: ";
    for (size_t j = 0; j < table->count; j++)
      if (j != i)
        refused_allowed +=
            std::string(j == 0 || (i == 0 && j == 1) ? "" : ", ") +
            table->rows[j]->name;
    return false;
  }
  return true;
}

std::string refused_fallback_allowed(const char *name)
{
  return strcmp(name, tables.bad_setting) == 0 ? refused_allowed
                                               : std::string();
}

// ---- putting a table in force

static bool put_in_force(row_table_plan plan, const char **bad_name,
                         const char **bad_value)
{
  *bad_name = nullptr;
  *bad_value = nullptr;
  row_table *old = in_force();
  auto *table = new (std::nothrow) row_table;
  if (table == nullptr) return false;
  table->plan = std::move(plan);
  table->pins = 1;
  if (!fill_rows(table, old) || !fill_fallbacks(table, bad_name, bad_value)) {
    release_table(table);
    return false;
  }
  tables.current = table;
  release_table(old);
  return true;
}

bool put_rows_in_force(const row_table_plan &plan, const char **bad_name,
                       const char **bad_value)
{
  return put_in_force(plan, bad_name, bad_value);
}

bool configure_provider_fallbacks(env_lookup_fn lookup, const char **bad_name,
                                  const char **bad_value)
{
  const env_lookup_fn before = tables.fallback_lookup;
  tables.fallback_lookup = lookup;
  const row_table *table = in_force();
  if (put_in_force(table != nullptr ? table->plan : row_table_plan{}, bad_name,
                   bad_value))
    return true;
  tables.fallback_lookup = before;
  return false;
}

void read_fallbacks_through(env_lookup_fn lookup)
{
  tables.fallback_lookup = lookup;
}

void reset_rows_in_force()
{
  release_table(tables.current);
  tables.current = nullptr;
  tables.fallback_lookup = nullptr;
}
