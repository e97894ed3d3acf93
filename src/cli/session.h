// One conversation with the daemon: connect, send the request, read frames
// until the reply, print what the command wants. Returns the exit status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/options.h"

// Largest reply frame velto accepts. The daemon's replies are far smaller
// (an upstream answer is capped well below this); a larger announced length
// is reported, never read.
inline constexpr size_t MAX_REPLY_BYTES = size_t{256} << 20;

// What a successful chat's final frame said, for the history.
struct chat_answer {
  std::string text;
  // The row and model that answered when the reply names them (a
  // fallback's); empty: the row and model asked.
  std::string provider;
  std::string model;
  int64_t input_tokens = -1;  // -1: not reported
  int64_t output_tokens = -1;
  int64_t cached_tokens = -1;
  bool cached = false;  // "cached": true, an answer from the daemon's cache
};

struct session_plan {
  const char *socket_path = nullptr;
  const char *request = nullptr;  // JSON text, request_len bytes
  size_t request_len = 0;
  cli_command command = cli_command::chat;
  bool json = false;  // print each frame's JSON as it came
  // For saying why a request may have been refused.
  const char *provider = nullptr;  // null for raw
  bool token_has_control_chars = false;
  // Where a chat's answer goes when it succeeded (for the history); null:
  // nowhere.
  chat_answer *answer = nullptr;
  // Ctrl-C while it runs ends the line of text already printed and: false,
  // exits 130 at once; true (an interactive chat), hangs up on the daemon,
  // which drops the answer, and returns STATUS_INTERRUPTED.
  bool cancellable = false;
};

int run_session(const session_plan &plan);
