// velto's configuration file, in TOML (read with toml++, as the daemon
// reads its own files):
//
//   provider = "groq"
//   model = "llama-3.1-8b-instant"
//   system = "Answer briefly."
//   options = ["temperature=0.2", "max_tokens=400"]
//   [aliases]
//   fast = "groq:llama-3.1-8b-instant"
//   local = { provider = "ollama", model = "llama3:70b" }
//   [templates.review]
//   system = "You review code."
//   model = "fast"
//   options = ["temperature=0"]
//   prompt = "Review this change:\n\n$input"
//
// Values are strings; options is an array of -o texts. Text that is not
// TOML, and anything else than the keys above, is an error naming the line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// "ROW:MODEL" (ROW a known row), "MODEL", or { provider = "ROW", model =
// "MODEL" }, whose row is taken as written, known or not.
struct config_alias {
  std::string name;
  std::string provider;  // empty when the alias names a model only
  std::string model;     // empty: the row's default
};

// A saved way of asking: velto -t NAME. Empty members are not set.
struct config_template {
  std::string name;
  std::string provider;
  std::string model;  // a model, or an alias of [aliases]
  std::string system;
  std::vector<std::string> options;  // before the command line's -o
  std::string prompt;                // "$input" stands for the user's text
};

struct velto_config {
  std::string path;  // the file looked for
  bool found = false;
  // Empty: not set in the file.
  std::string provider;
  std::string model;
  std::string system;
  std::vector<std::string> options;  // "KEY=VALUE", as -o takes them
  std::vector<config_alias> aliases;
  std::vector<config_template> templates;  // in the file's order
};

// $XDG_CONFIG_HOME/velto/config.toml, else $HOME/.config/velto/config.toml;
// empty when neither variable is set.
std::string default_config_path();

// Parses text (the file's content) into *config. False with "LINE: reason"
// in *error (TOML's own words for text that is not TOML).
bool parse_config(std::string_view text, velto_config *config,
                  std::string *error);

// Reads config->path when it exists (a missing file is no error). False with
// a one-line reason naming the file in *error.
bool load_config(velto_config *config, std::string *error);

// The template named name, or null.
const config_template *find_template(const velto_config &config,
                                     std::string_view name);

// The message a template's prompt makes of the user's text: the prompt
// with each "$input" replaced by it, or (a prompt without "$input") the
// prompt, a blank line, then the text. No prompt: the text as it is.
std::string apply_template_prompt(const config_template &chosen,
                                  const std::string &input);

// The alias named name, or null.
const config_alias *find_alias(const velto_config &config,
                               std::string_view name);
