// Owning handles for what C libraries hand us. Each releases its resource
// with the library's own function, so ownership shows in the type.
#pragma once

#include <curl/curl.h>
#include <json-c/json.h>

#include <cstdlib>
#include <memory>

struct free_deleter {
  void operator()(void *bytes) const { free(bytes); }
};
// A malloc'd text or byte run.
using owned_text = std::unique_ptr<char, free_deleter>;

struct json_deleter {
  void operator()(json_object *value) const { json_object_put(value); }
};
// One json-c reference.
using json_ptr = std::unique_ptr<json_object, json_deleter>;

struct curl_slist_deleter {
  void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using slist_ptr = std::unique_ptr<curl_slist, curl_slist_deleter>;

struct curl_easy_deleter {
  void operator()(CURL *easy) const { curl_easy_cleanup(easy); }
};
using easy_ptr = std::unique_ptr<CURL, curl_easy_deleter>;

// A malloc'd text together with its length (it may hold NUL bytes).
struct sized_text {
  owned_text text;
  size_t len = 0;

  explicit operator bool() const { return text != nullptr; }
  const char *data() const { return text.get(); }
};
