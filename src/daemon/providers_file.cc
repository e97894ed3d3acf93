// Reading the providers file with toml++, checking every value, and putting
// its rows in force. Each [provider.NAME] table is a row: its dialect's
// table (dialects/dialect.h) says where the endpoints lie under the row's
// base URL and how the row is asked when the file says nothing more.
#include "daemon/providers_file.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "common/report.h"
#include "common/settings.h"
#include "dialects/dialect.h"

// The file's whole state, in one place.
static struct {
  // Empty means that no usable path was found; load() then reads nothing and goes on with an empty
  // plan.
  char path[PATH_MAX] = {};
  // Rows whose plain http was warned about: once each.
  std::vector<std::string> warned_rows;
  // Warnings of the start, said once the daemon's messages reach the
  // person who started it.
  std::vector<std::string> start_warnings;
} providers_file;

// The path from the settings wins, then an absolute XDG_CONFIG_HOME, then HOME. A relative
// XDG_CONFIG_HOME counts as unset, and without HOME the path starts at "/.config".
void configure_providers_file(env_lookup_fn lookup)
{
  const char *config = lookup("XDG_CONFIG_HOME");
  const char *home = lookup("HOME");
  int written = 0;
  if (settings.providers_file != nullptr) {
    written = snprintf(providers_file.path, sizeof providers_file.path, "%s",
                       settings.providers_file);
  } else if (config != nullptr && config[0] == '/') {
    written = snprintf(providers_file.path, sizeof providers_file.path,
                       "%s/veltod/providers.toml", config);
  } else {
    written = snprintf(providers_file.path, sizeof providers_file.path,
                       "%s/.config/veltod/providers.toml",
                       home != nullptr ? home : "");
  }
  // snprintf returns the length it needed, so a result as large as the buffer means the path was
  // cut. A cut path could name some other file, so it is emptied instead.
  if (written < 0 || static_cast<size_t>(written) >= sizeof providers_file.path)
    providers_file.path[0] = '\0';
}

const char *providers_file_path() { return providers_file.path; }

namespace {

// The fields of a row, in the order the messages name them. "prices" is
// read by the usage ledger, not here.
constexpr const char *ROW_FIELDS[] = {
    "base_url", "dialect",       "auth",         "headers",
    "query",    "default_model", "models",       "models_path",
    "key_env",  "streams",       "stream_usage", "multiplexes",
};
// Both take_fields and read_override step over this key, so a table that carries it is not refused
// for an unknown field.
constexpr const char *LEFT_TO_OTHERS = "prices";

// Header lines the daemon writes itself, which a row may not replace.
constexpr const char *OWN_HEADERS[] = {
    "host",
    "content-type",
    "content-length",
    "accept-encoding",
    "transfer-encoding",
    "connection",
    "authorization",
    "x-api-key",
    "api-key",
};

// What went wrong, for the message.
struct refusal_text {
  // Both pointers are borrowed: the message and the row's name belong to the caller and must
  // outlive this object.
  std::string *why;
  const std::string *row;

  // Returns false in every case, so that a reader can refuse and leave in one statement. For a row
  // "work" with streams = "yes" the message reads: invalid value for providers.work.streams: 'yes'
  // (allowed: true, false).
  bool invalid(const char *field, const std::string &value,
               const std::string &allowed) const
  {
    *why = "invalid value for providers." + *row + "." + field + ": '" + value +
           "' (allowed: " + allowed + ")";
    return false;
  }
};

// A value as the message quotes it.
std::string value_text(const toml::node &node)
{
  if (const auto *text = node.as_string()) return text->get();
  if (const auto *number = node.as_integer())
    return std::to_string(number->get());
  if (const auto *number = node.as_floating_point()) {
    char out[32];
    snprintf(out, sizeof out, "%g", number->get());
    return out;
  }
  if (const auto *truth = node.as_boolean())
    return truth->get() ? "true" : "false";
  if (node.is_array()) return "[...]";
  if (node.is_table()) return "{...}";
  // Strings, numbers, booleans, arrays and tables are dealt with above, which leaves only TOML's
  // date and time types.
  return "a date or time";
}

bool has_control_character(std::string_view text)
{
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, a UTF-8 byte of 0x80 or more would be negative and so pass for a
    // control character. The cast keeps such text acceptable.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// A text fit for a header line or a body: not empty, no control character.
bool is_plain_text(std::string_view text)
{
  return !text.empty() && !has_control_character(text);
}

// The letters are compared as ranges, so the locale plays no part: "work-2" passes, while "Work",
// "my_row" and an empty name do not.
bool is_row_name(std::string_view name)
{
  if (name.empty() || name.size() > MAX_ROW_NAME) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// A letter or underscore, then letters, digits and underscores. The casts are needed because
// isdigit and isalnum are undefined for negative char values.
bool is_variable_name(std::string_view name)
{
  if (name.empty() || isdigit(static_cast<unsigned char>(name[0])) != 0)
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  });
}

// A header name: RFC 9110's token characters.
bool is_header_name(std::string_view name)
{
  // A colon is not among the token characters, so in the "Name: value" lines that read_headers
  // builds the first colon always ends the name. read_how relies on that when it cuts the name off
  // again.
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return isalnum(static_cast<unsigned char>(c)) != 0 ||
           strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

bool is_own_header(std::string_view name)
{
  return std::any_of(std::begin(OWN_HEADERS), std::end(OWN_HEADERS),
                     [&](const char *own) {
                       // The lengths are compared first because strncasecmp looks at name.size()
                       // characters only: without that test "x-api" would match "x-api-key". It
                       // also means the view needs no terminating zero.
                       return name.size() == strlen(own) &&
                              strncasecmp(name.data(), own, name.size()) == 0;
                     });
}

// What read_base_url learns beyond yes or no. The scheme decides the default of multiplexes, and
// both members decide whether read_user_row warns about plain http.
struct url_parts {
  bool is_https = false;
  std::string host;
};

// An absolute http or https URL with a host and at most a path: no user
// name or password (a key goes in the keys file), no query (the row's
// "query" has it), no fragment.
bool read_base_url(const std::string &text, url_parts *parts)
{
  if (has_control_character(text) || text.find(' ') != std::string::npos)
    return false;
  CURLU *url = curl_url();
  if (url == nullptr) return false;
  // Without flags curl guesses no scheme, so "example.org/v1" is refused here rather than read as
  // http.
  bool fits = curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
  char *scheme = nullptr;
  char *host = nullptr;
  char *extra = nullptr;
  // Each step runs only if the ones before it succeeded, so scheme and host are compared only once
  // curl has filled them. Whatever was not reached stays null, which curl_free accepts.
  fits = fits && curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
         (strcmp(scheme, "http") == 0 || strcmp(scheme, "https") == 0) &&
         curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
         host[0] != '\0';
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_QUERY,
                         CURLUPART_FRAGMENT}) {
    if (!fits) break;
    fits = curl_url_get(url, part, &extra, 0) != CURLUE_OK;
    curl_free(extra);
    // Reset after each round, so that a part already freed is not freed again if the next call
    // leaves the pointer alone.
    extra = nullptr;
  }
  // parts is written only once every test has passed; a refused URL leaves it as the caller made
  // it.
  if (fits) {
    parts->is_https = strcmp(scheme, "https") == 0;
    parts->host = host;
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(url);
  return fits;
}

// Decides only whether a row on plain http is warned about; no row is refused for its host. The
// IPv6 address is accepted with or without the brackets it has in a URL.
bool is_loopback_host(const std::string &host)
{
  return host == "localhost" || host.rfind("127.", 0) == 0 || host == "[::1]" ||
         host == "::1";
}

// The base URL as the endpoints' paths follow it: without a final '/'.
std::string without_final_slash(std::string url)
{
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// key=value&… of a [query] table, percent-encoded.
bool read_query(const toml::table &table, const refusal_text &refuse,
                std::string *query)
{
  // The keys come sorted, not in the file's order: b = "2" and a = "x y" give "?a=x%20y&b=2". The
  // leading '?' is part of the result and an empty table gives an empty text, so read_where can
  // append it to a URL without a test.
  for (auto &&[key, node] : table) {
    const auto *value = node.as_string();
    if (value == nullptr || has_control_character(value->get()) ||
        key.str().empty())
      return refuse.invalid("query",
                            std::string(key.str()) + " = " + value_text(node),
                            "a table of strings");
    char *name = curl_easy_escape(nullptr, key.str().data(),
                                  static_cast<int>(key.str().size()));
    char *text = curl_easy_escape(nullptr, value->get().data(),
                                  static_cast<int>(value->get().size()));
    if (name != nullptr && text != nullptr) {
      *query += query->empty() ? "?" : "&";
      *query += std::string(name) + "=" + text;
    }
    curl_free(name);
    curl_free(text);
  }
  return true;
}

bool read_headers(const toml::table &table, const refusal_text &refuse,
                  std::vector<std::string> *headers)
{
  for (auto &&[key, node] : table) {
    const auto *value = node.as_string();
    const std::string_view name = key.str();
    // A line break in a value would end the header line and begin another one, so control
    // characters are refused together with empty values. Names are checked for their characters
    // first, then against the lines the daemon writes.
    if (value == nullptr || !is_header_name(name) || is_own_header(name) ||
        !is_plain_text(value->get()))
      return refuse.invalid(
          "headers", std::string(name) + " = " + value_text(node),
          "a table of header names and values, no control characters, none "
          "of the lines the daemon writes itself (" +
              std::string("Authorization, x-api-key, api-key, Host, "
                          "Content-Type, Content-Length, Accept-Encoding, "
                          "Transfer-Encoding, Connection)"));
    headers->push_back(std::string(name) + ": " + value->get());
  }
  return true;
}

bool read_models(const toml::array &list, const refusal_text &refuse,
                 std::vector<std::string> *models)
{
  for (const toml::node &node : list) {
    const auto *name = node.as_string();
    if (name == nullptr || !is_plain_text(name->get()))
      return refuse.invalid("models", value_text(node),
                            "an array of model names, not empty, without "
                            "control characters");
    models->push_back(name->get());
  }
  // An empty list is refused because read_how takes the first entry as the default model when
  // default_model is absent.
  if (models->empty())
    return refuse.invalid("models", "[]", "at least one model name");
  return true;
}

// The words are matched exactly, case included. *style is written only on a match; the caller has
// already put the dialect's own style there, which therefore stands when the field is absent.
bool read_auth(const toml::node &node, const refusal_text &refuse,
               credential_style *style)
{
  struct word {
    const char *text;
    credential_style style;
  };
  static constexpr word WORDS[] = {
      {"bearer", credential_style::bearer},
      {"x-api-key", credential_style::api_key},
      {"api-key", credential_style::azure_api_key},
      {"none", credential_style::none},
  };
  if (const auto *text = node.as_string())
    for (const word &each : WORDS)
      if (text->get() == each.text) {
        *style = each.style;
        return true;
      }
  return refuse.invalid("auth", value_text(node),
                        "bearer, x-api-key, api-key, none");
}

// A string field's text; false when the node is no string.
const std::string *string_of(const toml::node &node)
{
  // The result points into the parsed document and is valid only as long as that document lives.
  const auto *text = node.as_string();
  return text != nullptr ? &text->get() : nullptr;
}

// Every field of a user row's table.
struct row_fields {
  // A null pointer means that the table lacks the field; the others point at nodes of the parsed
  // table, which must outlive this struct. No value has been checked at this stage.
  const toml::node *base_url = nullptr;
  const toml::node *dialect = nullptr;
  const toml::node *auth = nullptr;
  const toml::node *headers = nullptr;
  const toml::node *query = nullptr;
  const toml::node *default_model = nullptr;
  const toml::node *models = nullptr;
  const toml::node *models_path = nullptr;
  const toml::node *key_env = nullptr;
  const toml::node *stream_usage = nullptr;
  const toml::node *streams = nullptr;
  const toml::node *multiplexes = nullptr;
};

// Builds the list for the unknown-field message from ROW_FIELDS, so a field added there appears in
// the message without further work.
std::string known_fields()
{
  std::string known;
  for (const char *field : ROW_FIELDS)
    known += std::string(known.empty() ? "" : ", ") + field;
  return known;
}

bool take_fields(const toml::table &table, const std::string &name,
                 row_fields *fields, std::string *why)
{
  // The slots must stand in the same order as ROW_FIELDS, since the index found there picks the
  // slot: "auth" is at index 2 and so fills fields->auth. The assertion below compares only the
  // lengths, so two swapped entries would still compile.
  const toml::node **slots[] = {
      &fields->base_url, &fields->dialect,      &fields->auth,
      &fields->headers,  &fields->query,        &fields->default_model,
      &fields->models,   &fields->models_path,  &fields->key_env,
      &fields->streams,  &fields->stream_usage, &fields->multiplexes,
  };
  static_assert(std::size(slots) == std::size(ROW_FIELDS));
  // This loop only sorts the nodes into their slots. Their values are judged later in a fixed
  // order, so it does not matter in which order the file gives them.
  for (auto &&[key, node] : table) {
    if (key.str() == LEFT_TO_OTHERS) continue;
    // A name of its own: clang 14 cannot capture a structured binding.
    const std::string_view key_text = key.str();
    const auto *field =
        std::find_if(std::begin(ROW_FIELDS), std::end(ROW_FIELDS),
                     [&](const char *each) { return key_text == each; });
    if (field == std::end(ROW_FIELDS)) {
      *why = "unknown field providers." + name + "." + std::string(key.str()) +
             " (known: " + known_fields() + ")";
      return false;
    }
    *slots[field - std::begin(ROW_FIELDS)] = &node;
  }
  return true;
}

bool read_flag(const toml::node *node, const char *field,
               const refusal_text &refuse, bool *flag)
{
  // An absent field leaves *flag alone, so the caller has to set the default before calling.
  if (node == nullptr) return true;
  const auto *truth = node->as_boolean();
  if (truth == nullptr)
    return refuse.invalid(field, value_text(*node), "true, false");
  *flag = truth->get();
  return true;
}

// The endpoints, the dialect and the credential of a row.
bool read_where(const row_fields &fields, const refusal_text &refuse,
                user_row_definition *row, url_parts *where)
{
  // base is null both for a missing field and for one that is no string; the message then shows an
  // empty value or the value found.
  const std::string *base =
      fields.base_url != nullptr ? string_of(*fields.base_url) : nullptr;
  if (base == nullptr || !read_base_url(*base, where))
    return refuse.invalid(
        "base_url",
        fields.base_url != nullptr ? value_text(*fields.base_url) : "",
        "an http:// or https:// URL with a host and a path prefix, no user, "
        "query or fragment");
  // "openai" is the dialect of a row that names none. A dialect field repeats the lookup with its
  // own word, and a word without a dialect refuses the row.
  const dialect *spoken = dialect_for_word("openai", &row->dialect);
  if (fields.dialect != nullptr) {
    const std::string *word = string_of(*fields.dialect);
    spoken = word != nullptr ? dialect_for_word(*word, &row->dialect) : nullptr;
    if (spoken == nullptr)
      return refuse.invalid("dialect", value_text(*fields.dialect),
                            dialect_words());
  }
  const user_row_form &form = *spoken->user_rows;
  // The dialect's style goes in first and read_auth overwrites it only when the row has an auth
  // field.
  row->credential = form.credential;
  if (fields.auth != nullptr &&
      !read_auth(*fields.auth, refuse, &row->credential))
    return false;
  std::string query;
  if (fields.query != nullptr) {
    const toml::table *table = fields.query->as_table();
    if (table == nullptr)
      return refuse.invalid("query", value_text(*fields.query),
                            "a table of strings");
    if (!read_query(*table, refuse, &query)) return false;
  }
  const std::string root = without_final_slash(*base);
  row->chat_url = root + form.chat_path + query;
  std::string models_path = form.models_path;
  if (fields.models_path != nullptr) {
    const std::string *path = string_of(*fields.models_path);
    // The query is appended to this path, so a '?' inside it would spoil the query and a '#' would
    // turn everything after it into a fragment. The leading '/' is required because root has lost
    // its own.
    if (path == nullptr || path->empty() || (*path)[0] != '/' ||
        !is_plain_text(*path) ||
        path->find_first_of(" ?#") != std::string::npos)
      return refuse.invalid("models_path", value_text(*fields.models_path),
                            "a path under base_url, starting with '/'");
    models_path = *path;
  }
  row->models_url = root + models_path + query;
  row->model_list = form.model_list;
  row->paging = form.paging;
  row->stream_usage_option = form.stream_usage_option;
  // Pushed before read_how adds the row's own headers, which lets a row replace this line by
  // giving the same name.
  if (form.fixed_header != nullptr) row->headers.push_back(form.fixed_header);
  return true;
}

// The models, the key variable and the flags of a row.
bool read_how(const row_fields &fields, const refusal_text &refuse,
              const url_parts &where, user_row_definition *row)
{
  if (fields.headers != nullptr) {
    const toml::table *table = fields.headers->as_table();
    if (table == nullptr)
      return refuse.invalid("headers", value_text(*fields.headers),
                            "a table of header names and values");
    // Collected apart from row->headers, so that the removal below meets only the dialect's line
    // and the row's own lines do not displace each other.
    std::vector<std::string> own;
    if (!read_headers(*table, refuse, &own)) return false;
    // A line of the row's own replaces the dialect's of that name.
    for (const std::string &line : own) {
      // The colon is kept as part of the name, so that "x-a:" removes "X-A: 1" but leaves "x-ab:
      // 1" in place.
      const std::string name = line.substr(0, line.find(':') + 1);
      std::erase_if(row->headers, [&](const std::string &kept) {
        return strncasecmp(kept.c_str(), name.c_str(), name.size()) == 0;
      });
    }
    row->headers.insert(row->headers.end(), own.begin(), own.end());
  }
  if (fields.models != nullptr) {
    const toml::array *list = fields.models->as_array();
    if (list == nullptr)
      return refuse.invalid("models", value_text(*fields.models),
                            "an array of model names");
    if (!read_models(*list, refuse, &row->models)) return false;
    // A list in the file and a path to fetch one from contradict each other, so the row is refused
    // rather than one of them silently ignored.
    if (fields.models_path != nullptr)
      return refuse.invalid("models_path", value_text(*fields.models_path),
                            "nothing when models gives the list");
    // Overrides what read_where took from the dialect: the list now comes from the file, and the
    // models URL built there is dropped.
    row->model_list = model_list_shape::builtin;
    row->models_url.clear();
  }
  // A default given here is not compared with the models list, so it may name a model outside it.
  // Without the field the first listed model serves, and a row with neither is refused.
  if (fields.default_model != nullptr) {
    const std::string *model = string_of(*fields.default_model);
    if (model == nullptr || !is_plain_text(*model))
      return refuse.invalid("default_model", value_text(*fields.default_model),
                            "a model name, not empty, without control "
                            "characters");
    row->default_model = *model;
  } else if (!row->models.empty()) {
    row->default_model = row->models.front();
  } else {
    return refuse.invalid("default_model", "",
                          "a model name (required without models)");
  }
  // Only the form of the name is checked; whether the variable is set plays no part in taking the
  // row.
  if (fields.key_env != nullptr) {
    const std::string *name = string_of(*fields.key_env);
    if (name == nullptr || !is_variable_name(*name))
      return refuse.invalid("key_env", value_text(*fields.key_env),
                            "an environment variable name");
    row->key_env = *name;
  }
  // Plain http is HTTP/1.1, which never carries two requests at once.
  row->multiplexes = where.is_https;
  // The flags already hold their defaults, stream_usage_option from the dialect and multiplexes
  // from the scheme, and read_flag changes only those the file names. The chain stops at the first
  // refusal, so its message is the one kept.
  return read_flag(fields.streams, "streams", refuse, &row->streams) &&
         read_flag(fields.stream_usage, "stream_usage", refuse,
                   &row->stream_usage_option) &&
         read_flag(fields.multiplexes, "multiplexes", refuse,
                   &row->multiplexes);
}

// Sorts the fields, then lets read_where and read_how fill a local row, in that order because
// read_how replaces or completes what the dialect supplied. The row enters the plan only after all
// of it was accepted, so a refused table adds nothing.
bool read_user_row(const std::string &name, const toml::table &table,
                   row_table_plan *plan, std::vector<std::string> *warnings,
                   std::string *why)
{
  const refusal_text refuse{why, &name};
  row_fields fields;
  if (!take_fields(table, name, &fields, why)) return false;
  user_row_definition row;
  row.name = name;
  url_parts where;
  if (!read_where(fields, refuse, &row, &where) ||
      !read_how(fields, refuse, where, &row))
    return false;
  // The row is used all the same; this only adds a line to the warnings. new_warnings compares
  // whole lines, so a row that moves to another host over plain http is warned about again.
  if (!where.is_https && !is_loopback_host(where.host))
    warnings->push_back(
        "providers." + name + " sends its requests" +
        (row.credential == credential_style::none ? "" : ", key included,") +
        " over plain http to " + where.host +
        ": anyone on the way can read them");
  plan->rows.push_back(std::move(row));
  return true;
}

// A built-in row's table: base_url alone, moving the row (the velto
// backend's host is VELTOD_VELTO_HOST, which moves its command endpoint
// too).
bool read_override(const std::string &name, const toml::table &table,
                   row_table_plan *plan, std::string *why)
{
  const refusal_text refuse{why, &name};
  for (auto &&[key, node] : table) {
    if (key.str() == "base_url" || key.str() == LEFT_TO_OTHERS) continue;
    return refuse.invalid(std::string(key.str()).c_str(), value_text(node),
                          "only base_url for the built-in row " + name);
  }
  const toml::node *base = table.get("base_url");
  // A table that holds only prices, or nothing, is valid and leaves the built-in row where it is.
  if (base == nullptr) return true;
  url_parts where;
  const std::string *text = string_of(*base);
  // The name is tested first, so any base_url for velto is refused, even a well-formed one. The
  // null test must come before *text is read.
  if (name == "velto" || text == nullptr || !read_base_url(*text, &where))
    return refuse.invalid(
        "base_url", value_text(*base),
        name == "velto" ? "none: the velto row's host is VELTOD_VELTO_HOST"
                        : "an http:// or https:// URL with a host and a path "
                          "prefix, no user, query or fragment");
  plan->overrides.push_back({name, without_final_slash(*text)});
  return true;
}

bool read_rows(const toml::table &rows, row_table_plan *plan,
               std::vector<std::string> *warnings, std::string *why)
{
  // In the file's order: toml++ keeps a table's keys sorted.
  std::vector<std::pair<toml::source_position, std::string>> order;
  for (auto &&[key, node] : rows)
    order.emplace_back(node.source().begin, std::string(key.str()));
  std::sort(order.begin(), order.end(), [](const auto &a, const auto &b) {
    return a.first.line != b.first.line ? a.first.line < b.first.line
                                        : a.first.column < b.first.column;
  });
  size_t user_rows = 0;
  for (const auto &[position, name] : order) {
    // The names were gathered from this same table just above, so the lookup finds a node for
    // each.
    const toml::node &node = *rows.get(name);
    const toml::table *table = node.as_table();
    if (!is_row_name(name)) {
      *why = "invalid value for providers." + name + ": '" + name +
             "' (allowed: a name of a-z, 0-9 and '-', at most " +
             std::to_string(MAX_ROW_NAME) + " characters)";
      return false;
    }
    if (table == nullptr) {
      *why = "invalid value for providers." + name + ": '" + value_text(node) +
             "' (allowed: a table)";
      return false;
    }
    bool read = false;
    // Built-in names are tested first and so do not count towards MAX_USER_ROWS. The counter is
    // raised before the comparison, so exactly MAX_USER_ROWS rows are accepted and the next one is
    // refused.
    if (find_builtin_row(name) != nullptr) {
      read = read_override(name, *table, plan, why);
    } else if (++user_rows > MAX_USER_ROWS) {
      *why = "invalid value for providers." + name + ": '" + name +
             "' (allowed: at most " + std::to_string(MAX_USER_ROWS) +
             " rows of your own)";
    } else {
      read = read_user_row(name, *table, plan, warnings, why);
    }
    // The first bad row ends the reading, and with it the whole file is refused.
    if (!read) return false;
  }
  return true;
}

}  // namespace

bool read_providers_text(std::string_view text, const char *path,
                         row_table_plan *plan,
                         std::vector<std::string> *warnings, std::string *why)
{
  toml::parse_result parsed = toml::parse(text, std::string_view(path));
  // This relies on toml++ being built without exceptions, where a syntax error comes back in the
  // result instead of being thrown.
  if (!parsed) {
    const toml::parse_error &error = parsed.error();
    *why = std::string(path) + ", line " +
           std::to_string(error.source().begin.line) + ": " +
           std::string(error.description());
    return false;
  }
  const toml::node *rows = parsed.table().get("provider");
  // A file without any provider table is valid; *plan is left as the caller passed it.
  if (rows == nullptr) return true;
  if (!rows->is_table()) {
    *why = "invalid value for providers: '" + value_text(*rows) +
           "' (allowed: [provider.NAME] tables)";
    return false;
  }
  // Rows are read into a plan of their own and moved out only on success, so the caller never sees
  // half a file. warnings has no such protection and may hold lines from a refused file, which the
  // callers of load() throw away.
  row_table_plan read;
  if (!read_rows(*rows->as_table(), &read, warnings, why)) return false;
  *plan = std::move(read);
  return true;
}

namespace {

// Largest providers file read.
constexpr size_t MAX_PROVIDERS_FILE_BYTES = size_t{1} << 20;

// missing is kept apart from refused because load() treats an absent file like one without rows,
// while a refused one must change nothing.
enum class file_outcome { read, missing, refused };

file_outcome read_file(std::string *text, std::string *why)
{
  FILE *file = fopen(providers_file.path, "re");
  // Only ENOENT counts as missing. Any other failure, such as a lack of permission, is refused, so
  // that an unreadable file is not mistaken for one without rows.
  if (file == nullptr && errno == ENOENT) return file_outcome::missing;
  if (file == nullptr) {
    *why = std::string("cannot open ") + providers_file.path + ": " +
           strerror(errno);
    return file_outcome::refused;
  }
  struct stat info {};
  // Asked of the open descriptor rather than the path, so the answer concerns the very file that
  // is read below. Opening a directory for reading can succeed, and is caught here.
  if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
    fclose(file);
    *why = std::string(providers_file.path) + " is not a regular file";
    return file_outcome::refused;
  }
  char chunk[4096];
  size_t count = 0;
  while ((count = fread(chunk, 1, sizeof chunk, file)) > 0) {
    // Checked before the chunk is appended, so text does not grow past the limit; a file of
    // exactly that size is still accepted. The message spells the size out and has to change along
    // with the constant.
    if (text->size() + count > MAX_PROVIDERS_FILE_BYTES) {
      fclose(file);
      *why = std::string(providers_file.path) + " is larger than 1 MiB";
      return file_outcome::refused;
    }
    text->append(chunk, count);
  }
  // fread returns 0 at the end of the file and on an error alike; ferror tells them apart, and has
  // to be asked before the file is closed.
  const bool failed = ferror(file) != 0;
  fclose(file);
  if (failed) {
    *why = std::string("cannot read ") + providers_file.path;
    return file_outcome::refused;
  }
  return file_outcome::read;
}

// The file's rows put in force; false with *why.
bool load(std::vector<std::string> *warnings, std::string *why)
{
  std::string text;
  row_table_plan plan;
  // With no path, or a missing file, the plan stays empty but is still handed to
  // put_rows_in_force. Warnings are only collected here, and the caller decides when to say them.
  if (providers_file.path[0] != '\0') {
    switch (read_file(&text, why)) {
      case file_outcome::missing:
        break;
      case file_outcome::refused:
        return false;
      case file_outcome::read:
        if (!read_providers_text(text, providers_file.path, &plan, warnings,
                                 why))
          return false;
        break;
    }
  }
  const char *bad_name = nullptr;
  const char *bad_value = nullptr;
  if (put_rows_in_force(plan, &bad_name, &bad_value)) return true;
  // The two names start as null to tell the failures apart: still null means the table has no
  // room, otherwise they give the setting at fault and its value.
  if (bad_name == nullptr) {
    *why = "too many rows still in use by requests under way";
    return false;
  }
  *why = std::string("invalid value for ") + bad_name + ": '" + bad_value +
         "' (allowed: " + provider_setting_allowed(bad_name) + ")";
  return false;
}

// The warnings not said before, each as one line.
std::vector<std::string> new_warnings(const std::vector<std::string> &all)
{
  // Each line is remembered as it is accepted, so a repeat within one load is dropped as well as
  // one from an earlier load. The memory lasts as long as the process: a row that is removed and
  // comes back unchanged is not warned about again.
  std::vector<std::string> fresh;
  for (const std::string &line : all) {
    if (std::find(providers_file.warned_rows.begin(),
                  providers_file.warned_rows.end(),
                  line) != providers_file.warned_rows.end())
      continue;
    providers_file.warned_rows.push_back(line);
    fresh.push_back(line);
  }
  return fresh;
}

void say_warning(const std::string &line)
{
  const std::string text = "Warning: " + line + "\n";
  report_lifecycle(LOG_WARNING, text.c_str(), ("Warning: " + line).c_str());
}

}  // namespace

bool load_providers_at_start(env_lookup_fn lookup)
{
  // The path must be set before load(), which reads it from providers_file.
  configure_providers_file(lookup);
  read_fallbacks_through(lookup);
  std::vector<std::string> warnings;
  std::string why;
  if (!load(&warnings, &why)) {
    fprintf(stderr, "Error: %s\n", why.c_str());
    return false;
  }
  // These lines count as said from here on, so a later reload does not repeat them, although
  // warn_about_provider_rows has yet to say them.
  providers_file.start_warnings = new_warnings(warnings);
  return true;
}

void warn_about_provider_rows()
{
  for (const std::string &line : providers_file.start_warnings)
    say_warning(line);
  // Emptied once said, so a second call says nothing.
  providers_file.start_warnings.clear();
}

bool reload_providers()
{
  std::vector<std::string> warnings;
  std::string why;
  // On a refusal the collected warnings are dropped without going through new_warnings, so they
  // are still said once a later load succeeds.
  if (!load(&warnings, &why)) {
    const std::string line = "providers file refused, rows kept: " + why;
    report_lifecycle(LOG_WARNING, ("veltod: " + line + "\n").c_str(),
                     line.c_str());
    return false;
  }
  for (const std::string &line : new_warnings(warnings)) say_warning(line);
  return true;
}
