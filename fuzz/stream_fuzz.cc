// A streamed answer's body, read as the daemon reads it: the event-stream
// parser and the assembly of the dialect the first byte selects. The body
// is fed whole, then again in pieces cut where the second byte says.
// Properties: any cut gives the same deltas and the same assembled answer;
// the assembled answer is a JSON object whose text json-c reads back.
#include <json-c/json.h>

#include <cstdint>
#include <string>

#include "dialects/dialect.h"
#include "fuzz/fuzz_check.h"
#include "stream/stream_reader.h"

namespace {

struct stream_read {
  std::string deltas;
  std::string answer;
  outcome status = outcome::ok;
};

bool on_delta(void *user, const char *text, size_t len)
{
  static_cast<stream_read *>(user)->deltas.append(text, len);
  return true;
}

stream_read read_in_pieces(chat_dialect dialect, const std::string &body,
                           size_t step)
{
  stream_read got;
  stream_reader reader;
  reader.assembly.events = dialect_named(dialect).events;
  for (size_t at = 0; at < body.size() && got.status == outcome::ok;
       at += step) {
    const size_t len = body.size() - at < step ? body.size() - at : step;
    got.status =
        stream_reader_feed(&reader, body.data() + at, len, on_delta, &got);
  }
  if (got.status == outcome::ok)
    got.status = stream_reader_finish(&reader, on_delta, &got);
  json_object *answer = stream_assembly_answer(&reader.assembly);
  if (answer != nullptr) {
    FUZZ_CHECK(json_object_is_type(answer, json_type_object));
    got.answer = json_object_to_json_string_ext(answer, JSON_C_TO_STRING_PLAIN);
    json_object *back = json_tokener_parse(got.answer.c_str());
    FUZZ_CHECK(back != nullptr);
    json_object_put(back);
    json_object_put(answer);
  }
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 2) return 0;
  const chat_dialect dialect = (data[0] & 1) != 0
                                   ? chat_dialect::anthropic_messages
                                   : chat_dialect::openai_chat;
  const size_t step = 1 + data[1] % 7;
  const std::string body(reinterpret_cast<const char *>(data) + 2, size - 2);

  const stream_read whole = read_in_pieces(dialect, body, body.size() + 1);
  const stream_read cut = read_in_pieces(dialect, body, step);
  FUZZ_CHECK(whole.status == cut.status);
  FUZZ_CHECK(whole.deltas == cut.deltas);
  FUZZ_CHECK(whole.answer == cut.answer);
  return 0;
}
