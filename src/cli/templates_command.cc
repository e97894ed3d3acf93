// Listing the configuration's templates: the name, then what it sets.
#include "cli/templates_command.h"

#include <cstdio>
#include <string>

#include "cli/config.h"
#include "cli/exit_status.h"

namespace {

// The first line of text, shortened for a listing.
std::string first_line(const std::string &text)
{
  // Counts the bytes kept before the "...", so a shortened line is at most 63 bytes long.
  constexpr size_t SHOWN = 60;
  // Without a newline find gives npos, and substr then takes the whole text.
  std::string line = text.substr(0, text.find('\n'));
  // A line shorter than the text means something followed it, if only a final newline: "Be
  // brief\n" is listed as "Be brief...".
  if (line.size() > SHOWN || line.size() < text.size())
    line = line.substr(0, SHOWN) + "...";
  return line;
}

}  // namespace

int templates_command(const cli_options &, int argc, char **)
{
  if (argc > 1) {
    fputs("velto: templates takes no arguments\n", stderr);
    return STATUS_USAGE;
  }
  velto_config config;
  config.path = default_config_path();
  std::string error;
  // The loader reads the path from config itself, so it has to be set before this call.
  if (!load_config(&config, &error)) {
    fprintf(stderr, "velto: %s\n", error.c_str());
    return STATUS_USAGE;
  }
  // Having no templates is not a failure: the note goes to standard error, standard output stays
  // empty for a script, and the status is OK.
  if (config.templates.empty()) {
    fprintf(stderr,
            "velto: no templates in %s (a [templates.NAME] table defines "
            "one)\n",
            config.path.empty() ? "the configuration" : config.path.c_str());
    return STATUS_OK;
  }
  for (const config_template &each : config.templates) {
    std::string said;
    // Unset fields are left out, so a template "fix" that only sets the model "m" prints "fix
    // model m".
    const auto add = [&said](const char *what, const std::string &value) {
      if (!value.empty()) said += std::string("  ") + what + " " + value;
    };
    add("provider", each.provider);
    add("model", each.model);
    add("system", first_line(each.system));
    std::string options;
    for (const std::string &option : each.options)
      options += (options.empty() ? "" : " ") + option;
    add("options", options);
    add("prompt", first_line(each.prompt));
    printf("%s%s\n", each.name.c_str(), said.c_str());
  }
  return fflush(stdout) == 0 ? STATUS_OK : STATUS_FAILED;
}
