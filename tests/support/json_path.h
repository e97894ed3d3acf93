// A JSON value parsed from text, read by dotted paths: what the HTTP
// door's tests check of a body or an event.
#pragma once

#include <json-c/json.h>

#include <string>

// A JSON value parsed from text; null when it is not JSON.
struct json_value {
  explicit json_value(const std::string &text)
      : value(json_tokener_parse(text.c_str()))
  {
  }
  ~json_value() { json_object_put(value); }
  json_value(const json_value &) = delete;
  json_value &operator=(const json_value &) = delete;

  // The value at a dotted path ("choices.0.message.content"), borrowed.
  json_object *at(const std::string &path) const
  {
    json_object *node = value;
    size_t start = 0;
    while (node != nullptr && start <= path.size()) {
      const size_t end = path.find('.', start);
      const std::string step = path.substr(start, end - start);
      if (json_object_is_type(node, json_type_array))
        node = json_object_array_get_idx(node, std::stoul(step));
      else if (!json_object_object_get_ex(node, step.c_str(), &node))
        node = nullptr;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return node;
  }
  std::string text(const std::string &path) const
  {
    json_object *node = at(path);
    if (node == nullptr) return "<absent>";
    return json_object_is_type(node, json_type_string)
               ? json_object_get_string(node)
               : json_object_to_json_string_ext(node, JSON_C_TO_STRING_PLAIN);
  }

  json_object *value;
};
