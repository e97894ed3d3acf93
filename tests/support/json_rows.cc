#include "support/json_rows.h"

const std::vector<almost_json_row> &almost_json_rows()
{
  static const std::vector<almost_json_row> rows = {
      {"SingleQuotedName", "'x':1", ""},
      {"SingleQuotedString", "\"x\":'y'", ""},
      {"BlockComment", "\"x\":1/* note */", ""},
      {"LineComment", "\"x\":1// note\n", ""},
      {"TrailingComma", "\"x\":1,", ""},
      {"NaN", "\"x\":NaN", ""},
      {"Infinity", "\"x\":-Infinity", ""},
      {"LeadingZero", "\"x\":01", ""},
      {"TrailingDot", "\"x\":1.", ""},
      {"TextAfterValue", "\"x\":1", " junk"},
      {"RawTab", "\"x\":\"a\tb\"", ""},
      {"InvalidUtf8", "\"x\":\"a\xff\"", ""},
      {"Overlong", "\"x\":\"\xc0\xaf\"", ""},
      {"CesuSurrogates", "\"x\":\"\xed\xa0\xbd\xed\xb8\x80\"", ""},
  };
  return rows;
}

std::string with_row(const std::string &object, const almost_json_row &row)
{
  const bool empty = object.find_first_not_of("{} ") == std::string::npos;
  return object.substr(0, object.rfind('}')) + (empty ? "" : ",") + row.member +
         "}" + row.after;
}
