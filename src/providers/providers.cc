// The provider table. The rows below carry the default hosts and models; at
// start-up configure_provider_hosts may swap a row's authority for the value
// of its VELTOD_<NAME>_HOST setting, keeping scheme and path, and
// configure_provider_models its default model for VELTOD_<NAME>_MODEL. The
// rebuilt URLs live in this file's storage for the life of the process.
#include "providers/providers.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "providers/row_table.h"

using provider_rows = std::array<provider_entry, PROVIDER_COUNT + 1>;

// The velto backend has no public host: the reserved name never resolves, so
// a deployment must set VELTOD_VELTO_HOST before it can reach the backend.
static constexpr provider_rows DEFAULT_ROWS = {{
    {.name = "velto",
     .chat_url = "https://velto.invalid/api/chat",
     .models_url = nullptr,
     .default_model = "zai-glm-4.6",
     .dialect = chat_dialect::velto_backend,
     .credential = credential_style::bearer,
     .model_list = model_list_shape::builtin,
     .fixed_header = nullptr,
     .paging = model_list_paging::single,
     .key_variables = {"VELTO_TOKEN"}},
    {.name = "cerebras",
     .chat_url = "https://api.cerebras.ai/v1/chat/completions",
     .models_url = "https://api.cerebras.ai/v1/models",
     .default_model = "zai-glm-4.6",
     .dialect = chat_dialect::openai_chat,
     .credential = credential_style::bearer,
     .model_list = model_list_shape::data_ids,
     .fixed_header = nullptr,
     .paging = model_list_paging::single,
     .stream_usage_option = true,
     .key_variables = {"CEREBRAS_API_KEY"}},
    {.name = "gemini",
     .chat_url = "https://generativelanguage.googleapis.com/v1beta/openai/chat/"
                 "completions",
     .models_url =
         "https://generativelanguage.googleapis.com/v1beta/openai/models",
     .default_model = "gemini-3-pro-preview",
     .dialect = chat_dialect::openai_chat,
     .credential = credential_style::bearer,
     .model_list = model_list_shape::data_ids,
     .fixed_header = nullptr,
     .paging = model_list_paging::single,
     .stream_usage_option = true,
     .key_variables = {"GEMINI_API_KEY", "GOOGLE_API_KEY"},
     .embeddings_path = "/v1beta/openai/embeddings"},
    {.name = "groq",
     .chat_url = "https://api.groq.com/openai/v1/chat/completions",
     .models_url = "https://api.groq.com/openai/v1/models",
     .default_model = "moonshotai/kimi-k2-instruct",
     .dialect = chat_dialect::openai_chat,
     .credential = credential_style::bearer,
     .model_list = model_list_shape::data_ids,
     .fixed_header = nullptr,
     .paging = model_list_paging::single,
     .stream_usage_option = true,
     .stream_usage_holder = "x_groq",
     .key_variables = {"GROQ_API_KEY"}},
    {.name = "anthropic",
     .chat_url = "https://api.anthropic.com/v1/messages",
     .models_url = "https://api.anthropic.com/v1/models",
     .default_model = "claude-opus-4-5-20251101",
     .dialect = chat_dialect::anthropic_messages,
     .credential = credential_style::api_key,
     .model_list = model_list_shape::data_ids,
     .fixed_header = "anthropic-version: 2023-06-01",
     .paging = model_list_paging::after_id,
     .key_variables = {"ANTHROPIC_API_KEY"},
     .counts_cached_apart = true},
    {.name = "mistral",
     .chat_url = "https://api.mistral.ai/v1/chat/completions",
     .models_url = "https://api.mistral.ai/v1/models",
     .default_model = "mistral-large-latest",
     .dialect = chat_dialect::openai_chat,
     .credential = credential_style::bearer,
     .model_list = model_list_shape::data_ids,
     .fixed_header = nullptr,
     .paging = model_list_paging::single,
     .key_variables = {"MISTRAL_API_KEY"},
     .embeddings_path = "/v1/embeddings"},
    {.name = "openai",
     .chat_url = "https://api.openai.com/v1/chat/completions",
     .models_url = "https://api.openai.com/v1/models",
     .default_model = "gpt-5.2",
     .dialect = chat_dialect::openai_chat,
     .credential = credential_style::bearer,
     .model_list = model_list_shape::data_ids,
     .fixed_header = nullptr,
     .paging = model_list_paging::single,
     .stream_usage_option = true,
     .key_variables = {"OPENAI_API_KEY"},
     .embeddings_path = "/v1/embeddings"},
    {.name = "openrouter",
     .chat_url = "https://openrouter.ai/api/v1/chat/completions",
     .models_url = "https://openrouter.ai/api/v1/models",
     .default_model = "deepseek/deepseek-r1-0528:free",
     .dialect = chat_dialect::openai_chat,
     .credential = credential_style::bearer,
     .model_list = model_list_shape::data_ids,
     .fixed_header = nullptr,
     .paging = model_list_paging::single,
     .key_variables = {"OPENROUTER_API_KEY"}},
    {.name = "perplexity",
     .chat_url = "https://api.perplexity.ai/chat/completions",
     .models_url = "https://api.perplexity.ai/models",
     .default_model = "sonar-pro",
     .dialect = chat_dialect::openai_chat,
     .credential = credential_style::bearer,
     .model_list = model_list_shape::data_ids,
     .fixed_header = nullptr,
     .paging = model_list_paging::single,
     .key_variables = {"PERPLEXITY_API_KEY", "PPLX_API_KEY"}},
    {.name = "together",
     .chat_url = "https://api.together.xyz/v1/chat/completions",
     .models_url = "https://api.together.xyz/v1/models",
     .default_model = "meta-llama/Llama-3.3-70B-Instruct-Turbo",
     .dialect = chat_dialect::openai_chat,
     .credential = credential_style::bearer,
     .model_list = model_list_shape::data_ids,
     .fixed_header = nullptr,
     .paging = model_list_paging::single,
     .stream_usage_option = true,
     .key_variables = {"TOGETHER_API_KEY"},
     .embeddings_path = "/v1/embeddings"},
    {.name = "x",
     .chat_url = "https://api.x.ai/v1/chat/completions",
     .models_url = "https://api.x.ai/v1/models",
     .default_model = "grok-4-1-fast-non-reasoning",
     .dialect = chat_dialect::openai_chat,
     .credential = credential_style::bearer,
     .model_list = model_list_shape::data_ids,
     .fixed_header = nullptr,
     .paging = model_list_paging::single,
     .stream_usage_option = true,
     .key_variables = {"XAI_API_KEY"}},
    {.name = "ollama",
     .chat_url = "http://localhost:11434/v1/chat/completions",
     .models_url = "http://localhost:11434/api/tags",
     .default_model = "llama3",
     .dialect = chat_dialect::ollama,
     .credential = credential_style::bearer,
     .model_list = model_list_shape::models_names,
     .fixed_header = nullptr,
     .paging = model_list_paging::single,
     .stream_usage_option = true,
     .needs_no_key = true,
     .multiplexes = false,
     .embeddings_path = "/v1/embeddings"},
    {.name = "mlx",
     .chat_url = "http://localhost:8080/v1/chat/completions",
     .models_url = "http://localhost:8080/v1/models",
     .default_model = "mlx-community/Meta-Llama-3.1-8B-Instruct-4bit",
     .dialect = chat_dialect::openai_chat,
     .credential = credential_style::bearer,
     .model_list = model_list_shape::data_ids,
     .fixed_header = nullptr,
     .paging = model_list_paging::single,
     .needs_no_key = true,
     .multiplexes = false},
    {},
}};

static constexpr const char *DEFAULT_COMMAND_URL =
    "https://velto.invalid/api/command";

// Each built-in row has its place as its slot (for ever: no other name
// takes it) and its place plus one as its serial.
static constexpr provider_rows numbered(provider_rows table)
{
  for (size_t i = 0; i < PROVIDER_COUNT; i++) {
    table[i].slot = static_cast<uint16_t>(i);
    table[i].serial = i + 1;
  }
  return table;
}

// Constant-initialized from the defaults, so the table is usable before
// start-up has read the settings.
static provider_rows rows = numbered(DEFAULT_ROWS);

const provider_entry *const provider_table = rows.data();

// Room for "VELTOD_", the longest row name and "_HOST" or "_MODEL".
static constexpr size_t SETTING_NAME_SIZE = 64;
using setting_name_table =
    std::array<std::array<char, SETTING_NAME_SIZE>, PROVIDER_COUNT>;

// What the settings made of the rows, in one place (the rows themselves
// stay apart): the texts they point at, and the names of their settings.
// constinit, like the rows: the command URL is right from the start.
static constinit struct {
  const char *command_url = DEFAULT_COMMAND_URL;
  setting_name_table host_setting_names{};
  setting_name_table model_setting_names{};
} applied;

// Storage of the texts the settings made, apart from the constinit state
// above: only the settings, read once main runs, write it, so it needs no
// constant initializer (clang 14 gives std::string none).
static struct {
  // The URLs rebuilt from host settings.
  std::array<std::string, PROVIDER_COUNT> chat_url_storage;
  std::array<std::string, PROVIDER_COUNT> models_url_storage;
  std::string command_url_storage;
  // The default models read from settings.
  std::array<std::string, PROVIDER_COUNT> model_storage;
} applied_texts;

const char *velto_command_url() { return applied.command_url; }

static bool is_host_char(char c)
{
  return isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

static bool is_ipv6_char(char c)
{
  return isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
}

// An IPv6 address as written between brackets: libcurl refuses a URL whose
// brackets hold anything else, so every transfer of the row would fail.
static bool is_ipv6_address(std::string_view text)
{
  char address[INET6_ADDRSTRLEN];
  if (text.size() >= sizeof address) return false;
  for (char c : text)
    if (!is_ipv6_char(c)) return false;
  memcpy(address, text.data(), text.size());
  address[text.size()] = '\0';
  in6_addr parsed{};
  return inet_pton(AF_INET6, address, &parsed) == 1;
}

// Decimal 1 to 65535, no sign, at most five digits.
static bool is_valid_port(std::string_view port)
{
  if (port.empty() || port.size() > 5) return false;
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool is_valid_host_setting(std::string_view value)
{
  std::string_view rest;
  if (!value.empty() && value.front() == '[') {
    const size_t close = value.find(']');
    if (close == std::string_view::npos ||
        !is_ipv6_address(value.substr(1, close - 1)))
      return false;
    rest = value.substr(close + 1);
  } else {
    const size_t colon = value.find(':');
    const std::string_view host = value.substr(0, colon);
    if (host.empty()) return false;
    for (char c : host)
      if (!is_host_char(c)) return false;
    rest = colon == std::string_view::npos ? std::string_view{}
                                           : value.substr(colon);
  }
  if (rest.empty()) return true;
  return rest.front() == ':' && is_valid_port(rest.substr(1));
}

// Path of an absolute URL of the default table: what follows its authority.
static const char *url_path(const char *url)
{
  const char *authority = strstr(url, "://") + 3;
  return strchr(authority, '/');
}

static std::string url_with_host(const char *url, std::string_view host)
{
  std::string result(url, static_cast<size_t>(strstr(url, "://") + 3 - url));
  result.append(host);
  result.append(url_path(url));
  return result;
}

// "VELTOD_" + the row's name in upper case + suffix, kept in names for the
// caller's error message.
static const char *setting_name(setting_name_table &names, size_t row,
                                const char *suffix)
{
  char *name = names[row].data();
  snprintf(name, SETTING_NAME_SIZE, "VELTOD_%s_%s", DEFAULT_ROWS[row].name,
           suffix);
  for (char *c = name; *c != '\0'; c++)
    *c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
  return name;
}

bool configure_provider_hosts(env_lookup_fn lookup, const char **bad_name,
                              const char **bad_value)
{
  std::array<const char *, PROVIDER_COUNT> hosts{};
  for (size_t i = 0; i < PROVIDER_COUNT; i++) {
    const char *name = setting_name(applied.host_setting_names, i, "HOST");
    hosts[i] = lookup(name);
    if (hosts[i] != nullptr && !is_valid_host_setting(hosts[i])) {
      *bad_name = name;
      *bad_value = hosts[i];
      return false;
    }
  }

  // Every call starts from the default URLs, so an unset variable means the
  // default host whatever an earlier call chose.
  applied.command_url = DEFAULT_COMMAND_URL;
  for (size_t i = 0; i < PROVIDER_COUNT; i++) {
    const provider_entry &row = DEFAULT_ROWS[i];
    rows[i].chat_url = row.chat_url;
    rows[i].models_url = row.models_url;
    if (hosts[i] == nullptr) continue;
    applied_texts.chat_url_storage[i] = url_with_host(row.chat_url, hosts[i]);
    rows[i].chat_url = applied_texts.chat_url_storage[i].c_str();
    if (row.models_url != nullptr) {
      applied_texts.models_url_storage[i] =
          url_with_host(row.models_url, hosts[i]);
      rows[i].models_url = applied_texts.models_url_storage[i].c_str();
    }
  }
  if (hosts[0] != nullptr) {
    applied_texts.command_url_storage =
        url_with_host(DEFAULT_COMMAND_URL, hosts[0]);
    applied.command_url = applied_texts.command_url_storage.c_str();
  }
  return true;
}

bool is_valid_model_setting(std::string_view value)
{
  if (value.empty()) return false;
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

bool configure_provider_models(env_lookup_fn lookup, const char **bad_name,
                               const char **bad_value)
{
  std::array<const char *, PROVIDER_COUNT> models{};
  for (size_t i = 0; i < PROVIDER_COUNT; i++) {
    const char *name = setting_name(applied.model_setting_names, i, "MODEL");
    models[i] = lookup(name);
    if (models[i] != nullptr && !is_valid_model_setting(models[i])) {
      *bad_name = name;
      *bad_value = models[i];
      return false;
    }
  }
  // Every call starts from the defaults, as for the hosts.
  for (size_t i = 0; i < PROVIDER_COUNT; i++) {
    rows[i].default_model = DEFAULT_ROWS[i].default_model;
    if (models[i] == nullptr) continue;
    applied_texts.model_storage[i] = models[i];
    rows[i].default_model = applied_texts.model_storage[i].c_str();
  }
  return true;
}

// The fallback setting of a row in force named name, or null.
static const provider_entry *fallback_setting_row(const char *name)
{
  char setting[MAX_ROW_NAME + 32];
  for (size_t i = 0; i < row_count(); i++) {
    const provider_entry *row = row_at(i);
    fallback_setting_name(row->name, setting, sizeof setting);
    if (strcmp(name, setting) == 0) return row;
  }
  return nullptr;
}

bool is_provider_setting(const char *name)
{
  for (size_t i = 0; i < PROVIDER_COUNT; i++) {
    if (strcmp(name, setting_name(applied.host_setting_names, i, "HOST")) ==
            0 ||
        strcmp(name, setting_name(applied.model_setting_names, i, "MODEL")) ==
            0)
      return true;
  }
  return fallback_setting_row(name) != nullptr;
}

std::string provider_setting_allowed(const char *name)
{
  for (size_t i = 0; i < PROVIDER_COUNT; i++) {
    if (strcmp(name, setting_name(applied.host_setting_names, i, "HOST")) == 0)
      return "host or host:port, an IPv6 address in brackets";
    if (strcmp(name, setting_name(applied.model_setting_names, i, "MODEL")) ==
        0)
      return "a model name, not empty, without control characters";
  }
  if (std::string refused = refused_fallback_allowed(name); !refused.empty())
    return refused;
  const provider_entry *row = fallback_setting_row(name);
  if (row == nullptr) return "";
  std::string others;
  for (size_t j = 0; j < row_count(); j++)
    if (row_at(j) != row)
      others += std::string(others.empty() ? "" : ", ") + row_at(j)->name;
  return "ROW or ROW:MODEL, ROW another provider: " + others;
}

const provider_entry *find_builtin_row(std::string_view name)
{
  for (const provider_entry *row = provider_table; row->name != nullptr; row++)
    if (name == row->name) return row;
  return nullptr;
}
