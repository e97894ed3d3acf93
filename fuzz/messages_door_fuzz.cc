// The messages door's two readings of outside bytes: a client's request in
// the messages form read as the chat form, and a chat reply read back and
// written as a message and as the form's events. Properties: the request
// reader either refuses with words or gives a chat that the chat-completions
// writer always takes, as strict JSON with a string model and an array of
// messages; a reply the door can read is written as strict JSON, a message
// object, and each event's data is strict JSON; a writer refuses only what
// its form cannot hold, and never anything else.
#include <json-c/json.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "common/body_text.h"
#include "common/json_helpers.h"
#include "common/json_reader.h"
#include "dialects/dialect.h"
#include "fuzz/fuzz_check.h"
#include "http/reply_answer.h"
#include "providers/providers.h"
#include "support/strict_json.h"

// Every "data: " line of events is one strict JSON value.
static void check_events(const byte_buffer &events)
{
  const std::string text(events.text(), events.size());
  size_t at = 0;
  while ((at = text.find("\ndata: ", at)) != std::string::npos) {
    at += 7;
    const size_t end = text.find('\n', at);
    FUZZ_CHECK(end != std::string::npos);
    FUZZ_CHECK(is_strict_json(text.data() + at, end - at));
    at = end;
  }
}

static void check_request(const std::string &body)
{
  const dialect &form = dialect_named(chat_dialect::anthropic_messages);
  json_ptr request;
  if (read_json(body.data(), body.size(), &request) != outcome::ok) return;
  json_ptr chat;
  request_error error;
  const outcome read = form.read_request(request.get(), &chat, &error);
  FUZZ_CHECK(read == outcome::ok || read == outcome::declined);
  if (read == outcome::declined) {
    FUZZ_CHECK(strncmp(error.text, "Request Error: ", 15) == 0);
    return;
  }
  FUZZ_CHECK(is_string(member(chat.get(), "model")));
  FUZZ_CHECK(typed_member(chat.get(), "messages", json_type_array) != nullptr);
  sized_text sent;
  request_error unused;
  FUZZ_CHECK(translate_chat(chat.get(), find_provider("openai"), &sent,
                            &unused) == outcome::ok);
  FUZZ_CHECK(is_strict_json(sent.data(), sent.len));
}

static void check_answer(const std::string &reply)
{
  const dialect &form = dialect_named(chat_dialect::anthropic_messages);
  reply_answer read;
  if (read_reply_answer(reply, &read) != outcome::ok) return;
  const client_answer_names names = {"msg_1", "row/model", 0, true};
  byte_buffer message;
  const outcome written = form.write_answer(read.answer, names, &message);
  FUZZ_CHECK(written == outcome::ok || written == outcome::declined);
  if (written == outcome::ok) {
    FUZZ_CHECK(is_strict_json(message.data(), message.size()));
    const json_ptr value = read_json_value(message.data(), message.size());
    FUZZ_CHECK(string_is(member(value.get(), "type"), "message"));
  }
  client_stream stream;
  byte_buffer events;
  FUZZ_CHECK(form.write_stream_text(&stream, names, "x", 1, &events) ==
             outcome::ok);
  const outcome ended =
      form.write_stream_end(&stream, read.answer, names, &events);
  FUZZ_CHECK(ended == written);
  if (ended == outcome::declined)
    FUZZ_CHECK(form.write_stream_error(&stream, 502, "cut", &events) ==
               outcome::ok);
  check_events(events);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const std::string text(reinterpret_cast<const char *>(data), size);
  check_request(text);
  check_answer(text);
  return 0;
}
