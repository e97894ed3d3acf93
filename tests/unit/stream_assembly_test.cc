// Streamed chat answers put together: the text deltas shown as they arrive,
// and the answer assembled in the provider's own non-streamed shape, for
// each dialect. The streams follow the providers' published event shapes;
// the texts are our own.
#include "stream/stream_assembly.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dialects/dialect.h"
#include "stream/delta_frame.h"
#include "stream/stream_reader.h"
#include "unit/scoped_json.h"
#include "unit/scoped_text.h"

namespace {

// What one run of a stream leaves behind, copied out so that it outlives the reader and the json-c
// object it came from. deltas grows during the feed through on_delta. The other members are set by
// run, and check compares all five with the expected row.
struct streamed {
  std::vector<std::string> deltas;
  std::string answer;  // plain JSON text; "" when none could be made
  // The result of the last feed or finish call. A failed feed is kept here as it is, because run
  // then skips the finish.
  outcome status = outcome::ok;
  // Events the assembly could not use, copied from its own count; a provider's ping is not among
  // them.
  size_t skipped = 0;
  // Set by the stream's own end marker, [DONE] or message_stop in the rows below. A finish_reason
  // alone does not set it: TextBeforeAToolCall has one but no [DONE], and expects false.
  bool is_complete = false;
};

// The delta handler given to the reader. user must point to a vector of strings, which run
// supplies as &out.deltas. The result tells the reader whether to go on: true continues, and false
// ends the stream with outcome::stopped, as BoundAndStoppedHandler shows.
bool on_delta(void *user, const char *text, size_t len)
{
  // Built from pointer and length, so the text needs no terminating NUL and may hold NUL bytes.
  // One entry per call keeps the fragment boundaries, which the rows check as well as the text.
  static_cast<std::vector<std::string> *>(user)->emplace_back(text, len);
  return true;
}

// Runs body through a reader of the dialect, fed in pieces of piece bytes.
streamed run(chat_dialect dialect, const std::string &body,
             size_t max_bytes = SSE_DEFAULT_MAX_BYTES, size_t piece = 7)
{
  streamed out;
  stream_reader reader;
  // The dialect's event set decides how the JSON of an event is read, so it has to be in place
  // before the first feed.
  reader.assembly.events = dialect_named(dialect).events;
  reader.assembly.max_bytes = max_bytes;
  // With the default piece of 7, "data: {" is the first piece and the JSON that follows is cut
  // without regard to lines, strings or UTF-8 characters. piece must not be 0, or at would stay
  // where it is. An empty body skips the loop and goes straight to the finish.
  for (size_t at = 0; at < body.size() && out.status == outcome::ok;
       at += piece) {
    // The last piece may be shorter: a body of 16 bytes is fed as 7, 7 and 2.
    const size_t len = std::min(piece, body.size() - at);
    out.status = stream_reader_feed(&reader, body.data() + at, len, on_delta,
                                    &out.deltas);
  }
  // The finish delivers an event that the body ends without a blank line after.
  // OtherChoicesNotShown depends on it: its [DONE] is followed by a single line end, yet
  // is_complete is expected to be true.
  if (out.status == outcome::ok)
    out.status = stream_reader_finish(&reader, on_delta, &out.deltas);
  // Asked for after a failure too, so a stopped or oversized stream still goes through assembly.
  // The returned reference belongs to this function.
  json_object *answer = stream_assembly_answer(&reader.assembly);
  // json-c owns the returned text and frees it with the object, so it is copied into out.answer
  // before the put below.
  if (answer != nullptr)
    out.answer = json_object_to_json_string_ext(answer, JSON_C_TO_STRING_PLAIN);
  // Releases the reference taken above; json-c accepts null here, so the case without an answer
  // needs no branch.
  json_object_put(answer);
  out.skipped = reader.assembly.skipped;
  out.is_complete = reader.assembly.is_complete;
  return out;
}

// expected written readably, in json-c's plain form.
std::string plain(const char *expected)
{
  // Parsing and printing again drops the line breaks and indentation of the raw strings and gives
  // both sides the same escaping. json-c keeps members in the order they were added, so the
  // comparison in check still depends on member order.
  const scoped_json parsed(expected);
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
  // string. The null case therefore has to be handled again below.
  EXPECT_NE(parsed.get(), nullptr) << expected;
  return parsed.get() != nullptr ? json_object_to_json_string_ext(
                                       parsed.get(), JSON_C_TO_STRING_PLAIN)
                                 : "";
}

// One stream and what it must lead to. check runs it and compares every member but the name, which
// labels a failure.
struct row {
  const char *name;
  const char *body;  // the event stream as the provider sends it
  // The exact fragments handed to on_delta, in order. Tool arguments, refusals and thinking do not
  // appear here, though they are part of the answer.
  std::vector<std::string> deltas;
  // May be spread over lines for reading, since plain normalises it, but its members must be in
  // the order the assembly writes them.
  const char *answer;  // the equivalent non-streamed answer
  size_t skipped;
  bool is_complete;
};

// Uses EXPECT throughout, so one wrong member does not hide the others or keep the next rows from
// running.
void check(chat_dialect dialect, const row &r)
{
  SCOPED_TRACE(r.name);
  const streamed out = run(dialect, r.body);
  // Rows with provider errors, unusable data or a cut-off body also expect ok: those show up in
  // the answer, skipped and is_complete, not as a failure of the reader.
  EXPECT_EQ(out.status, outcome::ok);
  EXPECT_EQ(out.deltas, r.deltas);
  EXPECT_EQ(out.answer, plain(r.answer));
  EXPECT_EQ(out.skipped, r.skipped);
  EXPECT_EQ(out.is_complete, r.is_complete);
}

// Chunks are merged into one choice with a message. An empty content fragment yields no delta, as
// the first chunk of TextThenFinishThenUsageChunk shows, and the id and object of the chunks are
// left out of the answer.
TEST(StreamAssemblyTest, OpenAiChunks)
{
  // Content is null when just tool calls or a refusal came, but "" when nothing arrived. A
  // finish_reason that was not sent is left out, and in OtherChoicesNotShown the "stop" of choice
  // 1 is not taken for choice 0, which is picked by its index although it stands second. The four
  // skipped events are the plain words, the array, the object with trailing text and the tool call
  // with index 99999.
  const row rows[] = {
      {"TextThenFinishThenUsageChunk",
       R"(data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]}

data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"Tea is"},"finish_reason":null}]}

data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":" ready."},"finish_reason":null}]}

data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]}

data: {"id":"c1","object":"chat.completion.chunk","choices":[],"usage":{"prompt_tokens":9,"completion_tokens":3,"total_tokens":12}}

data: [DONE]

)",
       {"Tea is", " ready."},
       R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Tea is ready."},"finish_reason":"stop"}],
           "usage":{"prompt_tokens":9,"completion_tokens":3,"total_tokens":12}})",
       0,
       true},
      // Two calls at once: each begins with its id and name, and the
      // argument fragments of both interleave, told apart by index.
      {"ParallelToolCallsByIndex",
       R"(data: {"choices":[{"index":0,"delta":{"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"get_weather","arguments":""}}]},"finish_reason":null}]}

data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"city\":"}}]},"finish_reason":null}]}

data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"call_b","type":"function","function":{"name":"get_time","arguments":"{\"zone\""}}]},"finish_reason":null}]}

data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":" \"Oslo\"}"}}]},"finish_reason":null}]}

data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":":\"CET\"}"}}]},"finish_reason":null}]}

data: {"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]}

data: [DONE]

)",
       {},
       R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[
             {"id":"call_a","type":"function","function":{"name":"get_weather","arguments":"{\"city\": \"Oslo\"}"}},
             {"id":"call_b","type":"function","function":{"name":"get_time","arguments":"{\"zone\":\"CET\"}"}}]},
           "finish_reason":"tool_calls"}]})",
       0,
       true},
      {"TextBeforeAToolCall",
       R"(data: {"choices":[{"index":0,"delta":{"role":"assistant","content":"Checking."}}]}

data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_c","type":"function","function":{"name":"lookup","arguments":"{}"}}]}}]}

data: {"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]}

)",
       {"Checking."},
       R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Checking.","tool_calls":[
             {"id":"call_c","type":"function","function":{"name":"lookup","arguments":"{}"}}]},
           "finish_reason":"tool_calls"}]})",
       0,
       false},
      {"RefusalInFragments",
       R"(data: {"choices":[{"index":0,"delta":{"role":"assistant","content":null,"refusal":""}}]}

data: {"choices":[{"index":0,"delta":{"refusal":"I won't help"}}]}

data: {"choices":[{"index":0,"delta":{"refusal":" with that."}}]}

data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]}

data: [DONE]

)",
       {},
       R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"refusal":"I won't help with that."},"finish_reason":"stop"}]})",
       0,
       true},
      // Only the first choice is the reply's.
      {"OtherChoicesNotShown",
       R"(data: {"choices":[{"index":1,"delta":{"content":"B"}},{"index":0,"delta":{"content":"A"}}]}

data: {"choices":[{"index":1,"delta":{"content":"b"},"finish_reason":"stop"}]}

data: [DONE]
)",
       {"A"},
       R"({"choices":[{"index":0,"message":{"role":"assistant","content":"A"}}]})",
       0,
       true},
      // A provider failing mid-stream sends its error as a chunk; what came
      // before stays shown, the answer becomes the error.
      {"ErrorChunkMidStream",
       R"(data: {"choices":[{"index":0,"delta":{"content":"Par"}}]}

data: {"error":{"message":"Upstream overloaded","code":502}}

data: {"choices":[{"index":0,"delta":{"content":"tial"}}]}

)",
       {"Par"},
       R"({"error":{"message":"Upstream overloaded","code":502}})",
       0,
       false},
      {"DataThatIsNoJsonObjectSkipped",
       R"(data: not json

data: [1,2]

data: {"choices":[{"index":0,"delta":{"content":"ok"}}]} trailing

data: {"choices":[{"index":0,"delta":{"content":"ok"}}]}

data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":99999,"function":{"arguments":"x"}}]}}]}
)",
       {"ok"},
       R"({"choices":[{"index":0,"message":{"role":"assistant","content":"ok"}}]})",
       4,
       false},
      {"NothingArrived",
       "",
       {},
       R"({"choices":[{"index":0,"message":{"role":"assistant","content":""}}]})",
       0,
       false},
  };
  // These streams carry no event names, so the chunks are told apart by their JSON alone.
  for (const row &r : rows) check(chat_dialect::openai_chat, r);
}

// Blocks are opened by content_block_start, filled by deltas with the same index and gathered in
// the answer's content array. Text already present in the start event is shown as a delta too,
// like "Hi" in UnusableEventsSkipped.
TEST(StreamAssemblyTest, AnthropicEvents)
{
  // Tool input fragments are joined first and parsed as a whole: "{\"city\": \"Os" and "lo\"}"
  // become an object with city Oslo, and no fragments leave {}. Usage is merged by member, so
  // output_tokens goes from 1 to 89 while input_tokens stays 25. The signature is not carried into
  // the answer. Unlike the OpenAI shape, a missing stop reason is written as null.
  const row rows[] = {
      // Thinking (never shown), text, then a tool call whose input arrives
      // as partial JSON; usage totals from message_delta replace the start's.
      {"ThinkingTextAndToolUse",
       R"(event: message_start
data: {"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[],"model":"m","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":25,"cache_read_input_tokens":4,"output_tokens":1}}}

event: ping
data: {"type":"ping"}

event: content_block_start
data: {"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}}

event: content_block_delta
data: {"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Weather needs "}}

event: content_block_delta
data: {"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"a lookup."}}

event: content_block_delta
data: {"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"c2ln"}}

event: content_block_stop
data: {"type":"content_block_stop","index":0}

event: content_block_start
data: {"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}}

event: content_block_delta
data: {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Let me "}}

event: content_block_delta
data: {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"check."}}

event: content_block_stop
data: {"type":"content_block_stop","index":1}

event: content_block_start
data: {"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_1","name":"get_weather","input":{}}}

event: content_block_delta
data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":""}}

event: content_block_delta
data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"city\": \"Os"}}

event: content_block_delta
data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"lo\"}"}}

event: content_block_stop
data: {"type":"content_block_stop","index":2}

event: message_delta
data: {"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":89}}

event: message_stop
data: {"type":"message_stop"}

)",
       {"Let me ", "check."},
       R"({"id":"msg_1","type":"message","role":"assistant","content":[
             {"type":"thinking","thinking":"Weather needs a lookup."},
             {"type":"text","text":"Let me check."},
             {"type":"tool_use","id":"toolu_1","name":"get_weather","input":{"city":"Oslo"}}],
           "stop_reason":"tool_use",
           "usage":{"input_tokens":25,"cache_read_input_tokens":4,"output_tokens":89}})",
       0,
       true},
      {"RedactedThinkingAndToolUseWithoutInput",
       R"(data: {"type":"message_start","message":{"id":"msg_2","usage":{"input_tokens":3,"output_tokens":1}}}

data: {"type":"content_block_start","index":0,"content_block":{"type":"redacted_thinking","data":"EmwKAhgB"}}

data: {"type":"content_block_stop","index":0}

data: {"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_2","name":"now","input":{}}}

data: {"type":"content_block_stop","index":1}

data: {"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":7}}

data: {"type":"message_stop"}

)",
       {},
       R"({"id":"msg_2","type":"message","role":"assistant","content":[
             {"type":"redacted_thinking","data":"EmwKAhgB"},
             {"type":"tool_use","id":"toolu_2","name":"now","input":{}}],
           "stop_reason":"tool_use","usage":{"input_tokens":3,"output_tokens":7}})",
       0,
       true},
      // An error event replaces the answer with the non-streamed error shape.
      {"ErrorEvent",
       R"(event: message_start
data: {"type":"message_start","message":{"id":"msg_3","usage":{"input_tokens":5,"output_tokens":1}}}

event: content_block_start
data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}

event: content_block_delta
data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hal"}}

event: error
data: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}}

)",
       {"Hal"},
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       0,
       false},
      // Cut short: no stop reason yet, and a tool input that does not parse
      // is kept as the text that arrived.
      {"CutShort",
       R"(data: {"type":"message_start","message":{"id":"msg_4","usage":{"input_tokens":5,"output_tokens":1}}}

data: {"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_3","name":"get_weather","input":{}}}

data: {"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"city\": \"Os"}}
)",
       {},
       R"({"id":"msg_4","type":"message","role":"assistant","content":[
             {"type":"tool_use","id":"toolu_3","name":"get_weather","input":"{\"city\": \"Os"}],
           "stop_reason":null,"usage":{"input_tokens":5,"output_tokens":1}})",
       0,
       false},
      // Not JSON, a delta for a block that never started, an index past the
      // bound, a negative one: each skipped, the rest still read.
      {"UnusableEventsSkipped",
       R"(data: oops

data: {"type":"content_block_delta","index":3,"delta":{"type":"text_delta","text":"lost"}}

data: {"type":"content_block_start","index":5000,"content_block":{"type":"text","text":""}}

data: {"type":"content_block_start","index":-1,"content_block":{"type":"text","text":""}}

data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":"Hi"}}

data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"!"}}

data: {"type":"message_stop"}
)",
       {"Hi", "!"},
       R"({"type":"message","role":"assistant","content":[{"type":"text","text":"Hi!"}],"stop_reason":null})",
       4,
       true},
  };
  // Several rows leave out the "event:" lines, so the type inside the data has to be enough to
  // recognise an event.
  for (const row &r : rows) check(chat_dialect::anthropic_messages, r);
}

// A stream that would gather more text than the bound stops with too_large;
// a delta handler that gives up stops the reader.
TEST(StreamAssemblyTest, BoundAndStoppedHandler)
{
  // Two fragments of 10 bytes, 20 in all. Each data line is longer than that by itself, so the
  // bounds below measure gathered text and not the bytes of the stream.
  const std::string body =
      "data: {\"choices\":[{\"delta\":{\"content\":\"0123456789\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"0123456789\"}}]}\n\n";
  // Exactly at the bound is still accepted: 10 + 10 = 20.
  EXPECT_EQ(run(chat_dialect::openai_chat, body, 20).status, outcome::ok);
  // One byte less, and the second fragment no longer fits: 10 + 10 > 19.
  const streamed over = run(chat_dialect::openai_chat, body, 19);
  EXPECT_EQ(over.status, outcome::too_large);
  // The first fragment was delivered before the bound was hit and stays shown; the refused one
  // must not reach the handler.
  EXPECT_EQ(over.deltas, std::vector<std::string>{"0123456789"});

  // Left on its default event set, which has to understand this body: if no text were found,
  // give_up would not be called and the result would not be stopped.
  stream_reader reader;
  // Captures nothing, so it converts to the plain function pointer the reader takes, and ignores
  // user, which is why nullptr can be passed.
  const auto give_up = [](void *, const char *, size_t) { return false; };
  EXPECT_EQ(
      stream_reader_feed(&reader, body.data(), body.size(), give_up, nullptr),
      outcome::stopped);
  // The stop is remembered: finishing afterwards reports it again and does not turn it into ok.
  EXPECT_EQ(stream_reader_finish(&reader, give_up, nullptr), outcome::stopped);
}

// Checks the JSON text built for one delta, with the characters that need care: quotes, a slash, a
// line feed, a two-byte UTF-8 character and a NUL.
TEST(DeltaFrameTest, EscapesTheTextAsEveryReplyDoes)
{
  // The length is given because the text holds a NUL, where a plain literal would end: 8 bytes up
  // to the closing quote, then slash, line feed, two bytes for the accented letter, NUL and full
  // stop make 14.
  const std::string text("say \"hi\"/\n\xC3\xA9\0.", 14);
  size_t len = 0;
  const scoped_text payload(
      delta_frame_payload(text.data(), text.size(), &len));
  // Must stop the test here, since a std::string cannot be built from a null pointer.
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(std::string(payload.get(), len),
            "{\"delta\":\"say \\\"hi\\\"\\/\\n\xC3\xA9\\u0000.\"}");
}

}  // namespace
