// What the JSON benchmarks share: their "--body FILE [--iterations N]"
// arguments, the body read whole, and process CPU time.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

inline double process_cpu_s()
{
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A JSON benchmark's arguments and the body it reads.
struct body_arguments {
  std::string file;
  std::string body;
  long iterations = 20;
};

// Reads the arguments and the body file into *args; prints the usage of
// program and returns false when they are wrong or the file cannot be read.
inline bool read_body_arguments(const char *program, int argc, char **argv,
                                body_arguments *args)
{
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--body") == 0) {
      args->file = argv[i + 1];
    } else if (strcmp(argv[i], "--iterations") == 0) {
      char *end = nullptr;
      args->iterations = strtol(argv[i + 1], &end, 10);
      if (*end != '\0' || args->iterations < 1) args->file.clear();
    }
  }
  std::ifstream in(args->file, std::ios::binary);
  if (args->file.empty() || argc % 2 == 0 || !in) {
    fprintf(stderr, "usage: %s --body FILE [--iterations N]\n", program);
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  args->body = text.str();
  return true;
}
