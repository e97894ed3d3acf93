// Where velto finds a provider's credential: the command line, VELTO_TOKEN,
// then the row's conventional variables, all named by the daemon's own
// provider table.
#pragma once

#include <cstdio>

#include "providers/provider_entry.h"

using env_lookup = const char *(*)(const char *name);

// The variable every row reads before its conventional ones.
inline constexpr const char *GENERIC_KEY_VARIABLE = "VELTO_TOKEN";

// The credential to send with a request for row: token_option when set,
// else the first non-empty of VELTO_TOKEN and the row's key variables, as
// lookup (getenv) returns them; null when there is none. Borrowed from
// token_option or from what lookup returns.
const char *choose_credential(const char *token_option,
                              const provider_entry &row, env_lookup lookup);

// True when one of the row's own key variables (VELTO_TOKEN aside, unless
// it is the row's own) is set and not empty.
bool has_own_key_variable(const provider_entry &row, env_lookup lookup);

// Writes the variables choose_credential reads for row, separated by ", ".
void print_key_variables(FILE *out, const provider_entry &row);

// Writes the names of the rows velto knows (the built-in ones, and the
// daemon's own once it was asked), separated by ", ".
void print_provider_names(FILE *out);
