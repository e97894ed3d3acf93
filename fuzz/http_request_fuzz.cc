// A client's bytes on the HTTP door: read as a pipeline of requests, cut
// into pieces where the input's first byte says, each whole request routed
// and, for a chat, read into the daemon's request form. Properties: the
// reader never takes more than it was given and stops at a request's end;
// the same bytes read whole and in pieces come to the same requests and
// are refused alike (with a status that may differ when a request has two
// faults, as the parser reports a token's bytes when its piece ends); a
// refusal is a 4xx or 5xx with words; a body stays within its cap; a chat
// read in carries a provider row and none of the daemon's own keys.
#include <json-c/json.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/json_helpers.h"
#include "fuzz/fuzz_check.h"
#include "http/openai_request.h"
#include "http/request_reader.h"
#include "http/routes.h"

namespace {

constexpr size_t MAX_BODY = 4096;

// What one request came to, to compare two readings.
std::string summary(const http_request &request)
{
  std::string text = std::to_string(request.method) + " ";
  text.append(request.target.text(), request.target.size());
  text += "|";
  size_t offset = 0;
  http_field field;
  size_t count = 0;
  while (http_next_field(request, &offset, &field)) {
    for (char c : field.name) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    text.append(field.name);
    text += ":";
    text.append(field.value);
    text += "|";
    count++;
  }
  FUZZ_CHECK(count == request.field_count);
  FUZZ_CHECK(request.body.size() <= MAX_BODY);
  text.append(request.body.text(), request.body.size());
  text += request.keep_alive ? "|k" : "|c";
  return text;
}

void check_request(const http_request &request)
{
  const route_match route = match_route(
      request.method, {request.target.text(), request.target.size()});
  if (route.route == http_route::method_not_allowed)
    FUZZ_CHECK(route.allow != nullptr);
  if (route.route == http_route::pass_through) FUZZ_CHECK(route.row != nullptr);
  if (route.route != http_route::chat_completions) return;
  openai_request read;
  client_error error;
  const outcome got = read_openai_request(
      {request.body.text(), request.body.size()}, nullptr, &read, &error);
  if (got == outcome::declined) {
    FUZZ_CHECK(error.status == 400 && error.message[0] != '\0');
    return;
  }
  if (got != outcome::ok) return;
  FUZZ_CHECK(read.row != nullptr && read.model_id != nullptr);
  json_object *provider = string_member(read.request.get(), "provider");
  FUZZ_CHECK(provider != nullptr &&
             strcmp(json_object_get_string(provider), read.row->name) == 0);
  for (const char *key : {"token", "command", "list_models", "info"})
    FUZZ_CHECK(!json_object_object_get_ex(read.request.get(), key, nullptr));
}

// Reads bytes as a pipeline, piece bytes at a time (0: whole); the requests
// read and how the pipeline ended.
std::vector<std::string> read_pipeline(const char *bytes, size_t len,
                                       size_t piece, int *end_status)
{
  std::vector<std::string> requests;
  http_request_reader reader;
  http_reader_begin(&reader, MAX_BODY);
  *end_status = 0;
  size_t at = 0;
  while (at < len) {
    const size_t give = piece == 0 || len - at < piece ? len - at : piece;
    size_t taken = 0;
    const http_read read = http_reader_feed(&reader, bytes + at, give, &taken);
    FUZZ_CHECK(taken <= give);
    at += taken;
    if (read == http_read::refused) {
      FUZZ_CHECK(reader.refusal_status >= 400 && reader.refusal_status <= 599);
      FUZZ_CHECK(reader.refusal_why != nullptr);
      *end_status = reader.refusal_status;
      return requests;
    }
    if (read == http_read::more) {
      FUZZ_CHECK(taken == give);
      continue;
    }
    requests.push_back(summary(reader.request));
    check_request(reader.request);
    http_reader_begin(&reader, MAX_BODY);
  }
  return requests;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 17;
  const char *bytes = reinterpret_cast<const char *>(data + 1);
  int whole_end = 0;
  int pieces_end = 0;
  const std::vector<std::string> whole =
      read_pipeline(bytes, size - 1, 0, &whole_end);
  const std::vector<std::string> pieces =
      read_pipeline(bytes, size - 1, piece, &pieces_end);
  FUZZ_CHECK(whole == pieces);
  FUZZ_CHECK((whole_end == 0) == (pieces_end == 0));
  return 0;
}
