// Files given with -f: a text file's content goes into the message as
// context, under its name; an image (png, jpeg, gif, webp, known by its first
// bytes) becomes an image part as a data URL. Other binary files are refused.
#pragma once

#include <string>
#include <vector>

struct attachments {
  std::string context;                  // the text files, ready to precede
                                        // the prompt; empty when none
  std::vector<std::string> image_urls;  // "data:image/png;base64,..."
};

// Reads every path into *out. False with a one-line reason in *error (a
// file that cannot be read, a binary file that is no image, more than cap
// bytes in all).
bool read_attachments(const std::vector<const char *> &paths, size_t cap,
                      attachments *out, std::string *error);

// The bytes in base64 (RFC 4648, with padding).
std::string base64_encode(const std::string &bytes);
