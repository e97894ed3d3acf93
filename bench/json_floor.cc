// The least JSON work a relay of a request body can do: one json-c parse and
// one plain serialisation of the same text, repeated, timed in process CPU.
// The benchmark sets the daemon's CPU per MiB of request text beside it.
//
//   json_floor --body FILE [--iterations N]
//
// Prints one line for people and one machine-readable line.
#include <json-c/json.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "body_bench.h"

int main(int argc, char **argv)
{
  body_arguments args;
  if (!read_body_arguments("json_floor", argc, argv, &args)) return 2;
  const std::string &body = args.body;
  const long iterations = args.iterations;

  // The serialised text is read through once so that the compiler cannot
  // drop the work.
  size_t checksum = 0;
  const double began = process_cpu_s();
  for (long i = 0; i < iterations; i++) {
    json_tokener *tokener = json_tokener_new_ex(JSON_TOKENER_DEFAULT_DEPTH);
    if (tokener == nullptr) return 1;
    json_object *parsed = json_tokener_parse_ex(tokener, body.data(),
                                                static_cast<int>(body.size()));
    const bool good = json_tokener_get_error(tokener) == json_tokener_success;
    json_tokener_free(tokener);
    if (!good) {
      fprintf(stderr, "json_floor: %s is not JSON\n", args.file.c_str());
      json_object_put(parsed);
      return 1;
    }
    size_t len = 0;
    const char *out =
        json_object_to_json_string_length(parsed, JSON_C_TO_STRING_PLAIN, &len);
    checksum +=
        len +
        (out != nullptr && len > 0 ? static_cast<size_t>(out[len / 2]) : 0);
    json_object_put(parsed);
  }
  const double cpu_s = process_cpu_s() - began;

  const double mib = static_cast<double>(body.size()) / (1024.0 * 1024.0);
  const double ms_per_mib =
      cpu_s * 1000.0 / (static_cast<double>(iterations) * mib);
  printf("%zu bytes, %ld parse+serialise rounds: %.3f ms CPU per MiB\n",
         body.size(), iterations, ms_per_mib);
  printf(
      "RESULT bytes=%zu iterations=%ld cpu_s=%.6f ms_per_mib=%.4f check=%zu\n",
      body.size(), iterations, cpu_s, ms_per_mib, checksum);
  return 0;
}
