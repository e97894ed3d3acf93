// Texts that are almost JSON: each row is one departure from RFC 8259 that
// some reader lets through, put into an object that is otherwise valid, so
// that a test can send it as a request or serve it as a provider answer.
#pragma once

#include <string>
#include <vector>

struct almost_json_row {
  const char *name;
  const char *member;  // a last member of the object, as written
  const char *after;   // what follows the object's closing brace
};

// The departures: single quotes, comments, trailing comma, NaN, Infinity,
// leading zero, "1.", text after the value, raw control character, invalid
// UTF-8, an overlong form, a CESU-8 surrogate pair.
const std::vector<almost_json_row> &almost_json_rows();

// object (a valid JSON object's text) with the row's member added last and
// its text after the closing brace.
std::string with_row(const std::string &object, const almost_json_row &row);
