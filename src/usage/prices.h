// What tokens cost: a table of prices per provider row and model, read from
// TOML text (the price file shipped with the daemon, then the user's
// overrides), and the cost of one answer's counts. Pure: texts in, a table
// out; no file is read here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Dollars per million tokens, and the day the figures were taken from the
// provider's price page ("" when the file does not say).
struct model_price {
  double input = 0;
  double output = 0;
  double cached_input = 0;  // cached input tokens (input's price if not given)
  char taken[11] = "";      // "YYYY-MM-DD"
};

struct price_entry {
  std::string row;
  std::string model;  // a model's name, or a pattern with * (fnmatch)
  model_price price;
};

struct price_table {
  std::vector<price_entry> entries;
};

// Reads TOML text into table: each [row."model"] table with input and
// output (numbers, dollars per million tokens, not negative), optionally
// cached_input and taken (a date). An entry for a row and model the table
// has already replaces it. False with why ("line N: ...") on anything else;
// table is then as it was.
bool read_price_text(std::string_view text, price_table *table,
                     std::string *why);

// The price of row's model: the entry naming the model, else the row's
// pattern that matches it with the most characters besides *; null when
// there is none (the model is unpriced). Borrowed from table.
const model_price *find_price(const price_table &table, const char *row,
                              const char *model);

// Dollars for one answer's counts. cached is a part of input unless the row
// counts it apart (cached_apart).
double cost_of(const model_price &price, uint64_t input, uint64_t output,
               uint64_t cached, bool cached_apart);
