// A malloc'd text handed over by the code under test, freed when the test is
// done. Null stays null: the code under test ran out of memory or refused.
#pragma once

#include <cstdlib>
#include <memory>

struct free_text {
  void operator()(char *text) const { free(text); }
};

using scoped_text = std::unique_ptr<char, free_text>;
