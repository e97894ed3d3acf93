// A directory under /tmp that lives as long as the object and is removed
// with everything in it.
#pragma once

#include <string>

class temp_dir {
 public:
  temp_dir();  // path() is empty when the directory could not be made
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;

  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// Removes path and everything below it; true when nothing is left.
bool remove_tree(const std::string &path);

// Whole content of a file, or "" when it cannot be read.
std::string read_file_text(const std::string &path);

// Writes text as the whole content of path (created 0600); false on failure.
bool write_file_text(const std::string &path, const std::string &text);
