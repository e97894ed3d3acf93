// One conversation with the daemon: connect, send the request, read frames
// until the reply, print what the command wants. Returns the exit status.
#pragma once

#include <cstddef>
#include <string>

#include "cli/options.h"

// Largest reply frame velto accepts. The daemon's replies are far smaller
// (an upstream answer is capped well below this); a larger announced length
// is reported, never read.
inline constexpr size_t MAX_REPLY_BYTES = size_t{256} << 20;

struct session_plan {
  const char *socket_path = nullptr;
  const char *request = nullptr;  // JSON text, request_len bytes
  size_t request_len = 0;
  cli_command command = cli_command::chat;
  bool json = false;  // print each frame's JSON as it came
  // For saying why a request may have been refused.
  const char *provider = nullptr;  // null for raw
  bool token_has_control_chars = false;
  // Where a chat's answer text goes when it succeeded (for the history);
  // null: nowhere.
  std::string *answer = nullptr;
};

// Ctrl-C while it runs ends the line of text already printed and exits 130
// at once.
int run_session(const session_plan &plan);
