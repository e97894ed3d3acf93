// The configuration file's parser: one line at a time, one key per line.
#include "cli/config.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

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

// What is left of a line as it is read.
struct line_reader {
  std::string_view rest;

  void skip_blanks()
  {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
      rest.remove_prefix(1);
  }
  // True when only blanks and a comment remain.
  bool at_end()
  {
    skip_blanks();
    return rest.empty() || rest.front() == '#';
  }
};

bool is_key_char(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A double-quoted string with its escapes, or a single-quoted literal one.
bool read_string(line_reader *line, std::string *value, const char **why)
{
  std::string_view &rest = line->rest;
  if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) {
    *why = "a value must be a quoted string";
    return false;
  }
  const char quote = rest.front();
  rest.remove_prefix(1);
  value->clear();
  while (!rest.empty() && rest.front() != quote) {
    char c = rest.front();
    rest.remove_prefix(1);
    if (quote == '"' && c == '\\') {
      if (rest.empty()) break;
      const char escaped = rest.front();
      rest.remove_prefix(1);
      switch (escaped) {
        case 'n':
          c = '\n';
          break;
        case 't':
          c = '\t';
          break;
        case '"':
        case '\\':
          c = escaped;
          break;
        default:
          *why = "unknown escape in a string (\\n \\t \\\" \\\\ are known)";
          return false;
      }
    }
    value->push_back(c);
  }
  if (rest.empty()) {
    *why = "a string is not closed on its line";
    return false;
  }
  rest.remove_prefix(1);
  return true;
}

// A bare key, or a quoted one (an alias may hold a dot or a colon).
bool read_key(line_reader *line, std::string *key, const char **why)
{
  std::string_view &rest = line->rest;
  if (!rest.empty() && (rest.front() == '"' || rest.front() == '\''))
    return read_string(line, key, why);
  size_t len = 0;
  while (len < rest.size() && is_key_char(rest[len])) len++;
  if (len == 0) {
    *why = "expected a key";
    return false;
  }
  key->assign(rest.substr(0, len));
  rest.remove_prefix(len);
  return true;
}

// ["a", "b"] on one line.
bool read_string_array(line_reader *line, std::vector<std::string> *values,
                       const char **why)
{
  std::string_view &rest = line->rest;
  if (rest.empty() || rest.front() != '[') {
    *why = "options must be an array of strings: [\"KEY=VALUE\", ...]";
    return false;
  }
  rest.remove_prefix(1);
  values->clear();
  for (;;) {
    line->skip_blanks();
    if (!rest.empty() && rest.front() == ']') break;
    std::string value;
    if (!read_string(line, &value, why)) return false;
    values->push_back(std::move(value));
    line->skip_blanks();
    if (!rest.empty() && rest.front() == ',') {
      rest.remove_prefix(1);
      continue;
    }
    if (rest.empty() || rest.front() != ']') {
      *why = "an array must be closed with ']' on its line";
      return false;
    }
  }
  rest.remove_prefix(1);
  return true;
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

// { provider = "groq", model = "llama-3.1-8b-instant" } on one line: an
// alias that names its row in so many words, so that a row velto does not
// know is refused rather than taken for part of a model's name.
bool read_alias_table(line_reader *line, std::string name, velto_config *config,
                      const char **why)
{
  std::string_view &rest = line->rest;
  rest.remove_prefix(1);
  config_alias alias{std::move(name), "", ""};
  for (bool first = true;; first = false) {
    line->skip_blanks();
    if (!rest.empty() && rest.front() == '}') break;
    if (!first) {
      if (rest.empty() || rest.front() != ',') {
        *why = "an alias table is { provider = \"ROW\", model = \"MODEL\" }";
        return false;
      }
      rest.remove_prefix(1);
      line->skip_blanks();
    }
    std::string key;
    if (!read_key(line, &key, why)) return false;
    line->skip_blanks();
    if (rest.empty() || rest.front() != '=') {
      *why = "expected '=' after the key";
      return false;
    }
    rest.remove_prefix(1);
    line->skip_blanks();
    std::string *target = key == "provider" ? &alias.provider
                          : key == "model"  ? &alias.model
                                            : nullptr;
    if (target == nullptr) {
      *why = "unknown key in an alias table (known: provider, model)";
      return false;
    }
    if (!read_string(line, target, why)) return false;
  }
  rest.remove_prefix(1);
  if (alias.provider.empty()) {
    *why = "an alias table names its provider";
    return false;
  }
  config->aliases.push_back(std::move(alias));
  return true;
}

// Which table the lines that follow belong to.
enum class section : uint8_t { top, aliases, a_template };

// One "key = value" line of a template.
bool read_template_setting(line_reader *line, const std::string &key,
                           config_template *chosen, const char **why)
{
  if (key == "options") return read_string_array(line, &chosen->options, why);
  std::string *target = key == "provider" ? &chosen->provider
                        : key == "model"  ? &chosen->model
                        : key == "system" ? &chosen->system
                        : key == "prompt" ? &chosen->prompt
                                          : nullptr;
  if (target == nullptr) {
    *why =
        "unknown key in a template (known: provider, model, system, options, "
        "prompt)";
    return false;
  }
  return read_string(line, target, why);
}

// One "key = value" line of the current section.
bool read_setting(line_reader *line, section in, velto_config *config,
                  const char **why)
{
  std::string key;
  if (!read_key(line, &key, why)) return false;
  line->skip_blanks();
  if (line->rest.empty() || line->rest.front() != '=') {
    *why = "expected '=' after the key";
    return false;
  }
  line->rest.remove_prefix(1);
  line->skip_blanks();
  if (in == section::aliases) {
    if (!line->rest.empty() && line->rest.front() == '{')
      return read_alias_table(line, std::move(key), config, why);
    std::string value;
    if (!read_string(line, &value, why)) return false;
    config->aliases.push_back(alias_of(std::move(key), value));
    return true;
  }
  if (in == section::a_template)
    return read_template_setting(line, key, &config->templates.back(), why);
  if (key == "options") return read_string_array(line, &config->options, why);
  std::string *target = key == "provider" ? &config->provider
                        : key == "model"  ? &config->model
                        : key == "system" ? &config->system
                                          : nullptr;
  if (target == nullptr) {
    *why =
        "unknown key (known: provider, model, system, options, [aliases], "
        "[templates.NAME])";
    return false;
  }
  return read_string(line, target, why);
}

// A "[aliases]" or "[templates.NAME]" line; the section it opens.
bool read_section(line_reader *line, velto_config *config, section *in,
                  const char **why)
{
  std::string_view &rest = line->rest;
  rest.remove_prefix(1);
  constexpr std::string_view TEMPLATES = "templates.";
  if (rest.starts_with("aliases")) {
    rest.remove_prefix(7);
    *in = section::aliases;
  } else if (rest.starts_with(TEMPLATES)) {
    rest.remove_prefix(TEMPLATES.size());
    config_template added;
    if (!read_key(line, &added.name, why)) return false;
    if (find_template(*config, added.name) != nullptr) {
      *why = "a template of that name is already defined";
      return false;
    }
    config->templates.push_back(std::move(added));
    *in = section::a_template;
  } else {
    rest = {};
  }
  if (rest.empty() || rest.front() != ']') {
    *why = "the sections are [aliases] and [templates.NAME]";
    return false;
  }
  rest.remove_prefix(1);
  return true;
}

}  // namespace

bool parse_config(std::string_view text, velto_config *config,
                  std::string *error)
{
  section in = section::top;
  size_t number = 0;
  while (!text.empty()) {
    number++;
    const size_t end = text.find('\n');
    line_reader line{text.substr(0, end)};
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.rest.empty() && line.rest.back() == '\r')
      line.rest.remove_suffix(1);
    if (line.at_end()) continue;
    const char *why = nullptr;
    if (line.rest.front() == '[') {
      (void)read_section(&line, config, &in, &why);
    } else {
      (void)read_setting(&line, in, config, &why);
    }
    if (why == nullptr && !line.at_end()) why = "unexpected text after it";
    if (why != nullptr) {
      *error = std::to_string(number) + ": " + why;
      return false;
    }
  }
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
