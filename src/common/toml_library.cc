// toml++'s implementation, compiled once for every reader of TOML text (the
// providers file, prices, limits, velto's configuration). This code builds
// without exceptions, so toml++ reports a parse error as a value
// (toml::parse_result), never by throwing; CMake's velto_toml gives every
// user the same definitions.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
