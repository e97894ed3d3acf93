// The configuration file, read with toml++ and checked key by key.
#include "cli/config.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "providers/providers.h"

std::string default_config_path()
{
  const char *xdg = getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/')
    return std::string(xdg) + "/velto/config.toml";
  const char *home = getenv("HOME");
  if (home == nullptr || home[0] == '\0') return "";
  return std::string(home) + "/.config/velto/config.toml";
}

namespace {

// Where a value stands, for the message: "LINE: ".
std::string at_line(const toml::node &node)
{
  return std::to_string(node.source().begin.line) + ": ";
}

bool refuse(const toml::node &node, const char *why, std::string *error)
{
  *error = at_line(node) + why;
  return false;
}

// A string value into *out.
bool read_text(const toml::node &node, std::string *out, std::string *error)
{
  const auto *text = node.as_string();
  if (text == nullptr)
    return refuse(node, "a value must be a quoted string", error);
  *out = text->get();
  return true;
}

// An array of strings: the -o texts of options.
bool read_options(const toml::node &node, std::vector<std::string> *values,
                  std::string *error)
{
  const char *why = "options must be an array of strings: [\"KEY=VALUE\", ...]";
  const toml::array *list = node.as_array();
  if (list == nullptr) return refuse(node, why, error);
  values->clear();
  for (const toml::node &element : *list) {
    const auto *text = element.as_string();
    if (text == nullptr) return refuse(element, why, error);
    values->push_back(text->get());
  }
  return true;
}

// A table's keys in the file's order (toml++ keeps them sorted).
std::vector<std::pair<std::string, const toml::node *>> in_file_order(
    const toml::table &table)
{
  std::vector<std::pair<std::string, const toml::node *>> keys;
  for (auto &&[key, node] : table) keys.emplace_back(key.str(), &node);
  std::sort(keys.begin(), keys.end(), [](const auto &a, const auto &b) {
    const toml::source_position &x = a.second->source().begin;
    const toml::source_position &y = b.second->source().begin;
    return x.line != y.line ? x.line < y.line : x.column < y.column;
  });
  return keys;
}

// "ROW:MODEL" names a row of the table and a model; anything else (model
// names hold colons too, "llama3:8b") is a model alone.
config_alias alias_of(std::string name, const std::string &value)
{
  config_alias alias{std::move(name), "", value};
  const size_t colon = value.find(':');
  if (colon != std::string::npos &&
      find_provider(std::string_view(value).substr(0, colon)) != nullptr) {
    alias.provider = value.substr(0, colon);
    alias.model = value.substr(colon + 1);
  }
  return alias;
}

// { provider = "groq", model = "llama-3.1-8b-instant" }: an alias that names
// its row in so many words, so that a row velto does not know is refused
// rather than taken for part of a model's name.
bool read_alias_table(const toml::table &table, std::string name,
                      velto_config *config, std::string *error)
{
  config_alias alias{std::move(name), "", ""};
  for (const auto &[key, node] : in_file_order(table)) {
    std::string *target = key == "provider" ? &alias.provider
                          : key == "model"  ? &alias.model
                                            : nullptr;
    if (target == nullptr)
      return refuse(*node,
                    "unknown key in an alias table (known: provider, model)",
                    error);
    if (!read_text(*node, target, error)) return false;
  }
  if (alias.provider.empty())
    return refuse(table, "an alias table names its provider", error);
  config->aliases.push_back(std::move(alias));
  return true;
}

bool read_aliases(const toml::node &node, velto_config *config,
                  std::string *error)
{
  const toml::table *aliases = node.as_table();
  if (aliases == nullptr)
    return refuse(node, "the sections are [aliases] and [templates.NAME]",
                  error);
  for (const auto &[name, value] : in_file_order(*aliases)) {
    if (const toml::table *table = value->as_table()) {
      if (!read_alias_table(*table, name, config, error)) return false;
      continue;
    }
    std::string text;
    if (!read_text(*value, &text, error)) return false;
    config->aliases.push_back(alias_of(name, text));
  }
  return true;
}

bool read_template(const std::string &name, const toml::table &table,
                   velto_config *config, std::string *error)
{
  config_template added;
  added.name = name;
  for (const auto &[key, node] : in_file_order(table)) {
    if (key == "options") {
      if (!read_options(*node, &added.options, error)) return false;
      continue;
    }
    std::string *target = key == "provider" ? &added.provider
                          : key == "model"  ? &added.model
                          : key == "system" ? &added.system
                          : key == "prompt" ? &added.prompt
                                            : nullptr;
    if (target == nullptr)
      return refuse(*node,
                    "unknown key in a template (known: provider, model, "
                    "system, options, prompt)",
                    error);
    if (!read_text(*node, target, error)) return false;
  }
  config->templates.push_back(std::move(added));
  return true;
}

bool read_templates(const toml::node &node, velto_config *config,
                    std::string *error)
{
  const toml::table *templates = node.as_table();
  if (templates == nullptr)
    return refuse(node, "the sections are [aliases] and [templates.NAME]",
                  error);
  for (const auto &[name, value] : in_file_order(*templates)) {
    const toml::table *table = value->as_table();
    if (table == nullptr)
      return refuse(*value, "the sections are [aliases] and [templates.NAME]",
                    error);
    if (!read_template(name, *table, config, error)) return false;
  }
  return true;
}

// One key of the file's top level.
bool read_top_key(const std::string &key, const toml::node &node,
                  velto_config *config, std::string *error)
{
  if (key == "aliases") return read_aliases(node, config, error);
  if (key == "templates") return read_templates(node, config, error);
  if (node.is_table())
    return refuse(node, "the sections are [aliases] and [templates.NAME]",
                  error);
  if (key == "options") return read_options(node, &config->options, error);
  std::string *target = key == "provider" ? &config->provider
                        : key == "model"  ? &config->model
                        : key == "system" ? &config->system
                                          : nullptr;
  if (target == nullptr)
    return refuse(node,
                  "unknown key (known: provider, model, system, options, "
                  "[aliases], [templates.NAME])",
                  error);
  return read_text(node, target, error);
}

}  // namespace

bool parse_config(std::string_view text, velto_config *config,
                  std::string *error)
{
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const toml::parse_error &refused = parsed.error();
    *error = std::to_string(refused.source().begin.line) + ": " +
             std::string(refused.description());
    return false;
  }
  for (const auto &[key, node] : in_file_order(parsed.table()))
    if (!read_top_key(key, *node, config, error)) return false;
  return true;
}

bool load_config(velto_config *config, std::string *error)
{
  if (config->path.empty()) return true;
  std::ifstream file(config->path, std::ios::binary);
  if (!file) {
    if (errno == ENOENT) return true;
    *error = config->path + ": " + strerror(errno);
    return false;
  }
  config->found = true;
  const std::string text((std::istreambuf_iterator<char>(file)),
                         std::istreambuf_iterator<char>());
  std::string why;
  if (!parse_config(text, config, &why)) {
    *error = config->path + ":" + why;
    return false;
  }
  return true;
}

const config_template *find_template(const velto_config &config,
                                     std::string_view name)
{
  for (const config_template &entry : config.templates)
    if (entry.name == name) return &entry;
  return nullptr;
}

std::string apply_template_prompt(const config_template &chosen,
                                  const std::string &input)
{
  if (chosen.prompt.empty()) return input;
  constexpr std::string_view INPUT = "$input";
  const std::string &prompt = chosen.prompt;
  if (prompt.find(INPUT) == std::string::npos)
    return input.empty() ? prompt : prompt + "\n\n" + input;
  std::string message;
  size_t from = 0;
  for (size_t at; (at = prompt.find(INPUT, from)) != std::string::npos;
       from = at + INPUT.size())
    message.append(prompt, from, at - from).append(input);
  return message.append(prompt, from);
}

const config_alias *find_alias(const velto_config &config,
                               std::string_view name)
{
  for (const config_alias &alias : config.aliases)
    if (alias.name == name) return &alias;
  return nullptr;
}
