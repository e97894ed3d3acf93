// toml++'s implementation, compiled once for every reader of TOML text
// (prices, limits). The daemon builds without exceptions, so toml++ reports
// a parse error as a value (toml::parse_result), never by throwing.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
