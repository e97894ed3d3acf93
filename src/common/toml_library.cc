// The one compiled copy of the TOML reader; every user includes
// <toml++/toml.h> with the same definitions (CMake's velto_toml).
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
