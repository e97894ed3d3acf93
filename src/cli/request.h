// The request objects velto sends: a chat and a model list.
#pragma once

#include <cstddef>

#include "cli/json_value.h"

struct chat_parts {
  const char *provider = nullptr;
  const char *token = nullptr;   // null: no "token" member
  const char *model = nullptr;   // null: the provider's default
  const char *system = nullptr;  // null: no system text
  // Earlier messages of the conversation (a JSON array, borrowed), sent
  // after the system text and before the new message; null: none.
  json_object *earlier = nullptr;
  // The new message's content (borrowed): text, or an array of text and
  // image parts. Null: the prompt text below.
  json_object *content = nullptr;
  const char *prompt = nullptr;  // the user's message, prompt_len bytes
  size_t prompt_len = 0;
  const char *const *body_options = nullptr;  // "KEY=VALUE" texts
  size_t body_option_count = 0;
  bool stream = false;  // ask for the text as it arrives
};

// {"provider", "token", "model", "messages", the -o members, "stream"}, in
// that order; null with a one-line reason in error when a -o argument is
// malformed or names a member velto sets itself (or memory ran out). The
// system text is the first message: the daemon's translation moves it where
// the row's dialect wants it.
json_ptr build_chat_request(const chat_parts &parts, char *error,
                            size_t error_size);

// {"list_models": true, "provider", "token"}; null when memory ran out.
json_ptr build_models_request(const char *provider, const char *token);

// Checks the -o arguments alone, before anything is read or asked: false
// with a one-line reason in error when one is malformed or names a member
// velto sets itself.
[[nodiscard]] bool check_body_options(const char *const *options, size_t count,
                                      char *error, size_t error_size);

// The value of a -o argument: value as JSON when it is one JSON value, else
// value as a string. Null only when memory ran out (a JSON null is returned
// as a json-c null with *is_null set).
json_ptr option_value(const char *value, bool *is_null);
