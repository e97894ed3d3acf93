// What every fuzz target shares: a broken property aborts with a message, so
// libFuzzer keeps the input as a crash; inputs arrive as a NUL-terminated
// copy, as the daemon holds its texts.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "providers/providers.h"

[[noreturn]] inline void fuzz_fail(const char *what, const char *file, int line)
{
  fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
  abort();
}

#define FUZZ_CHECK(condition)                                    \
  do {                                                           \
    if (!(condition)) fuzz_fail(#condition, __FILE__, __LINE__); \
  } while (0)

// The provider row an input's first byte selects (every row reachable).
inline const provider_entry *row_from_byte(unsigned char byte)
{
  return &provider_table[byte % PROVIDER_COUNT];
}
