#include "support/temp_dir.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

temp_dir::temp_dir()
{
  char pattern[] = "/tmp/veltod-test-XXXXXX";
  if (mkdtemp(pattern) != nullptr) path_ = pattern;
}

temp_dir::~temp_dir()
{
  if (!path_.empty()) remove_tree(path_);
}

static int remove_entry(const char *path, const struct stat *, int, FTW *)
{
  return remove(path);
}

bool remove_tree(const std::string &path)
{
  return nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

std::string read_file_text(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool write_file_text(const std::string &path, const std::string &text)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return !out.fail() && chmod(path.c_str(), 0600) == 0;
}
