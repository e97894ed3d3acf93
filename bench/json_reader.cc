// The daemon's reader of outside JSON (common/json_reader.h) beside json-c's
// strict tokener, which read requests before it: both read the same text
// the same number of times, timed in process CPU, and the values they build
// are serialised once to show that they agree.
//
//   json_reader --body FILE [--iterations N]
//
// Prints one line for people and one machine-readable line.
#include "common/json_reader.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "body_bench.h"

// What requests were read with before: one strict tokener per text, the
// terminating NUL included.
static json_object *tokener_read(const std::string &text)
{
  json_tokener *tokener = json_tokener_new();
  if (tokener == nullptr) return nullptr;
  json_tokener_set_flags(tokener, JSON_TOKENER_STRICT);
  json_object *value = json_tokener_parse_ex(tokener, text.c_str(),
                                             static_cast<int>(text.size()) + 1);
  json_tokener_free(tokener);
  return value;
}

static json_object *reader_read(const std::string &text)
{
  return read_json_value(text.data(), text.size()).release();
}

// CPU milliseconds per MiB of text for iterations reads by read.
static double ms_per_mib(const std::string &text, long iterations,
                         json_object *(*read)(const std::string &))
{
  const double began = process_cpu_s();
  for (long i = 0; i < iterations; i++) {
    json_object *value = read(text);
    if (value == nullptr) {
      fprintf(stderr, "json_reader: the body is not read as JSON\n");
      exit(1);
    }
    json_object_put(value);
  }
  const double cpu_s = process_cpu_s() - began;
  const double mib = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  return cpu_s * 1000.0 / (static_cast<double>(iterations) * mib);
}

int main(int argc, char **argv)
{
  body_arguments args;
  if (!read_body_arguments("json_reader", argc, argv, &args)) return 2;
  const std::string &body = args.body;
  const long iterations = args.iterations;

  json_object *by_tokener = tokener_read(body);
  json_object *by_reader = reader_read(body);
  const bool agree =
      by_tokener != nullptr && by_reader != nullptr &&
      strcmp(json_object_to_json_string_ext(by_tokener, JSON_C_TO_STRING_PLAIN),
             json_object_to_json_string_ext(by_reader,
                                            JSON_C_TO_STRING_PLAIN)) == 0;
  json_object_put(by_tokener);
  json_object_put(by_reader);
  if (!agree) {
    fprintf(stderr, "json_reader: the two readers disagree on %s\n",
            args.file.c_str());
    return 1;
  }

  const double tokener_ms = ms_per_mib(body, iterations, tokener_read);
  const double reader_ms = ms_per_mib(body, iterations, reader_read);
  printf(
      "%zu bytes, %ld reads: reader %.3f ms CPU per MiB, json-c tokener "
      "%.3f (%.2fx)\n",
      body.size(), iterations, reader_ms, tokener_ms, reader_ms / tokener_ms);
  printf(
      "RESULT bytes=%zu iterations=%ld reader_ms_per_mib=%.4f "
      "tokener_ms_per_mib=%.4f\n",
      body.size(), iterations, reader_ms, tokener_ms);
  return 0;
}
