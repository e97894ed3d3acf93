// The table of rows in force: the built-in rows first, in their fixed order
// (one may have its base URL moved by the providers file), then the user's
// own rows from that file. Every lookup and every walk of the rows goes
// through it.
//
// A reload puts a new table in force while requests planned with the old
// one are still under way. A request pins the table it was planned with
// (rows_pin), and a table keeps its rows alive: a row the reload removed
// or changed is freed only once the last table naming it is let go, so a
// transfer never holds a pointer into a freed row. A row the reload left as
// it was is the same object in both tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "providers/provider_entry.h"
#include "providers/providers.h"

// The most rows a providers file may add.
inline constexpr size_t MAX_USER_ROWS = 64;
inline constexpr size_t MAX_TABLE_ROWS = PROVIDER_COUNT + MAX_USER_ROWS;

// Longest row name of a providers file.
inline constexpr size_t MAX_ROW_NAME = 48;

struct row_table;

// A hold on one table, which keeps it and its rows alive. Empty when
// default-made.
class rows_pin {
 public:
  rows_pin() = default;
  rows_pin(const rows_pin &other);
  rows_pin &operator=(const rows_pin &other);
  rows_pin(rows_pin &&other) noexcept;
  rows_pin &operator=(rows_pin &&other) noexcept;
  ~rows_pin();

  explicit operator bool() const { return table_ != nullptr; }
  size_t size() const;
  // Row i in table order (built-in rows first).
  const provider_entry *operator[](size_t i) const;
  // The row named exactly name, or null.
  const provider_entry *find(std::string_view name) const;

 private:
  friend rows_pin pin_rows();
  friend class row_lookup_scope;
  explicit rows_pin(row_table *table);
  row_table *table_ = nullptr;
};

// A hold on the table in force (or on a lookup scope's, below).
rows_pin pin_rows();

// While one lives, lookups by name (find_provider), the default fallbacks
// and pin_rows go to the pinned table instead of the one in force: a
// request planned again for a fallback row after a reload finds the rows it
// was first planned with, which its pin keeps alive.
class row_lookup_scope {
 public:
  explicit row_lookup_scope(const rows_pin &rows);
  ~row_lookup_scope();
  row_lookup_scope(const row_lookup_scope &) = delete;
  row_lookup_scope &operator=(const row_lookup_scope &) = delete;

 private:
  row_table *before_;
};

// The table in force, walked in order: row_count() rows, row_at(i) each.
size_t row_count();
const provider_entry *row_at(size_t i);

// A row of the user's: where it lives and how it is asked, as plain data
// (the providers file gives it; the URLs are whole).
struct user_row_definition {
  std::string name;
  std::string chat_url;
  std::string models_url;  // empty: no list endpoint
  std::string default_model;
  chat_dialect dialect = chat_dialect::openai_chat;
  credential_style credential = credential_style::bearer;
  model_list_shape model_list = model_list_shape::data_ids;
  model_list_paging paging = model_list_paging::single;
  std::vector<std::string> headers;  // "Name: value" lines
  std::vector<std::string> models;   // a fixed list (model_list builtin)
  std::string key_env;               // empty: none
  bool stream_usage_option = false;
  bool multiplexes = true;
  bool streams = true;

  bool operator==(const user_row_definition &) const = default;
};

// A built-in row's URLs moved under another base URL: what followed the
// row's own base in each of them now follows base_url.
struct base_url_override {
  std::string name;
  std::string base_url;

  bool operator==(const base_url_override &) const = default;
};

// What the providers file asks for.
struct row_table_plan {
  std::vector<base_url_override> overrides;
  std::vector<user_row_definition> rows;
};

// Puts a table made from plan in force: the built-in rows (moved where the
// plan says), then plan's rows, each row's default fallback read through
// the lookup configure_provider_fallbacks was given. A row equal to one in
// force is kept as it is. False, with nothing changed, when a fallback
// setting names no row of the new table (*bad_name, *bad_value: the
// setting, borrowed) or the per-row slots are all taken by rows that
// requests still use (*bad_name null).
[[nodiscard]] bool put_rows_in_force(const row_table_plan &plan,
                                     const char **bad_name,
                                     const char **bad_value);

// Every table put in force from now on reads its rows' VELTOD_<NAME>_FALLBACK
// settings through lookup (configure_provider_fallbacks does the same and
// puts the rows in force at once).
void read_fallbacks_through(env_lookup_fn lookup);

// The base URL a built-in row's URLs hang under: their common part up to
// the last '/' before they part ("https://api.openai.com/v1").
std::string builtin_base_url(const provider_entry &row);

// The VELTOD_<NAME>_FALLBACK name of row name ('-' as '_'), into out.
void fallback_setting_name(std::string_view name, char *out, size_t size);

// What the fallback setting name allows, in words, when it is the one the
// last refused table named; empty otherwise.
std::string refused_fallback_allowed(const char *name);

// Forgets every user row and override (between tests): the built-in rows
// alone are in force.
void reset_rows_in_force();
