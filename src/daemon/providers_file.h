// The providers file: the user's own rows (servers the built-in table does
// not name, such as a vLLM box, LM Studio or an Azure deployment) and base
// URLs that move built-in rows (a corporate proxy), in TOML:
//
//   [provider.gpu-box]
//   base_url = "http://gpu-box:8000/v1"
//   dialect = "openai"
//   default_model = "qwen3"
//
// Read at start-up and on SIGHUP; a file that is refused keeps the rows in
// force and says why.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "providers/providers.h"
#include "providers/row_table.h"

// Finds the file: VELTOD_PROVIDERS_FILE, else
// $XDG_CONFIG_HOME/veltod/providers.toml, else
// ~/.config/veltod/providers.toml.
void configure_providers_file(env_lookup_fn lookup);

// The path in use ("" when none could be made).
const char *providers_file_path();

// What a file asks for, read from its text (path names it in messages).
// False with *why when it is refused: "PATH, line N: …" for text that is
// not TOML, "invalid value for providers.NAME.FIELD: 'VALUE' (allowed: …)"
// for a value, "unknown field providers.NAME.FIELD (known: …)". *warnings
// gets one line for each row sent over plain http to another machine.
[[nodiscard]] bool read_providers_text(std::string_view text, const char *path,
                                       row_table_plan *plan,
                                       std::vector<std::string> *warnings,
                                       std::string *why);

// Finds and reads the file (none is no user rows) and puts its rows in
// force with the default fallbacks read through lookup; at start-up, before
// the keys, which may name the rows. False after writing "Error: …" to
// standard error.
[[nodiscard]] bool load_providers_at_start(env_lookup_fn lookup);

// The start's warnings (plain http to another machine), once start-up's
// messages reach whoever started the daemon.
void warn_about_provider_rows();

// The SIGHUP action: the file read again and its rows put in force; a
// refused file, or fallback settings that name a row it dropped, keep the
// rows in force and say why.
bool reload_providers();
