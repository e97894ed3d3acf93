// A parsed JSON fixture that releases its reference when the test is done.
#pragma once

#include <json-c/json.h>

class scoped_json {
 public:
  // Parses text; "null" and unparsable text both give a null value.
  explicit scoped_json(const char *text) : value_(json_tokener_parse(text)) {}
  ~scoped_json() { json_object_put(value_); }
  scoped_json(const scoped_json &) = delete;
  scoped_json &operator=(const scoped_json &) = delete;

  json_object *get() const { return value_; }

 private:
  json_object *value_;
};
