// Streamed chats end to end: the real daemon, a client reading frames until
// the daemon hangs up, and the fake provider sending its answer as an event
// stream in pieces. Each case gives the stream, the delta frames the client
// must see, and the final frame, which must equal the reply the same answer
// gets without streaming.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/fake_provider.h"
#include "support/fake_provider_suite.h"
#include "support/replies.h"
#include "wire/frames.h"

namespace {

// Each test starts a daemon wired to the shared `fake_` provider, scripts an answer on it, and
// only then sends a request, because the script decides what that request will meet. Simple cases
// go through `streamed`, which returns every frame up to the hang-up. Tests that must act in
// mid-stream open their own connection and read frame by frame, using a held chunk to freeze the
// provider at a known point. Checks on frames, recorded requests and the daemon's stderr follow
// while the daemon still runs, and stopping it with status 0 comes last.
constexpr const char *OPENAI_PATH = "/v1/chat/completions";
constexpr const char *ANTHROPIC_PATH = "/v1/messages";

// Holds no state of its own; its helpers are static and work on the daemon they are given, so a
// test can send several requests to one daemon.
class StreamTest : public fake_provider_suite {
 protected:
  // A caller's list replaces the default instead of adding to it: `{"-g"}` starts the daemon
  // without `-d`. The first test depends on the default, since it looks for `[DEBUG]` lines in
  // stderr.
  static std::unique_ptr<daemon_process> start_daemon(
      std::vector<std::string> args = {"-d"})
  {
    daemon_config config;
    config.args = std::move(args);
    return fake_provider_suite::start_daemon(std::move(config));
  }

  // The frames a streamed request gets, and the one reply the same request
  // without "stream" gets from answer.
  static frames streamed(const daemon_process &daemon,
                         const std::string &request)
  {
    const int fd = connect_to_daemon(daemon.socket_path());
    // EXPECT and a hand-written return stand in for ASSERT, which expands to a bare `return` and
    // so compiles only in functions returning void.
    EXPECT_GE(fd, 0);
    if (fd < 0) return {};
    EXPECT_TRUE(write_all(fd, encode_request_frame(request)));
    // Blocks until the stream of frames ends, so it cannot serve a test that has to release a held
    // chunk between two frames.
    frames got = read_frames(fd);
    close(fd);
    return got;
  }
};

// Turns each string into one chunk with default settings, so nothing is held until the caller sets
// `hold` on a chunk by index. The vector is taken by value: its strings can be moved out while a
// caller's const list, such as `c.stream`, stays intact.
fake_answer stream_of(std::vector<std::string> pieces)
{
  fake_answer answer;
  for (std::string &piece : pieces) answer.chunks.push_back({std::move(piece)});
  return answer;
}

// Fills `body` and leaves `chunks` empty, which is the unstreamed form. Other fields keep their
// defaults, and a caller may change them before scripting, as the refusal with status 400 does.
fake_answer whole(const std::string &body)
{
  fake_answer answer;
  answer.body = body;
  return answer;
}

// Rows are filled by position, so reordering these fields means reordering every row. `stream` and
// `non_streamed` must describe the same answer, because both are checked against the single
// `final_frame`.
struct stream_case {
  const char *name;
  const char *provider;
  const char *path;
  std::vector<std::string> stream;
  // One entry per expected frame; an empty list means the final frame must come alone.
  std::vector<std::string> deltas;  // the texts of the delta frames, joined
  // Compared as exact text, so key order and spacing count, not just the JSON value.
  std::string final_frame;
  std::string non_streamed;  // the same answer in one piece
};

// Runs each row twice against one daemon, first streamed and then whole, and holds both results to
// the same text. Sharing the daemon also means that every row after the first is served by a
// process that has already finished other streams.
TEST_F(StreamTest, DeltasThenTheReplyANonStreamedRequestGets)
{
  // Usage may come late or in parts. In the first row it arrives after `finish_reason`, in an
  // event with empty `choices`, so reading must go on past the finish. In the thinking row, input
  // 9 comes from `message_start`, while output 1 there gives way to 12 from `message_delta`: the
  // result is 12, not 13. Tool arguments join as raw text: `{"city":` plus `"Oslo"}` gives
  // `{"city":"Oslo"}`.
  const stream_case cases[] = {
      {"OpenAiTextAndUsage",
       "openai",
       OPENAI_PATH,
       {event(
            R"({"choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"}}]})"),
        event(
            R"({"choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":"stop"}]})"),
        event(
            R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2}})"),
        event("[DONE]")},
       {"Hel", "lo"},
       R"({"content":"Hello","finish_reason":"stop","usage":{"input_tokens":3,"output_tokens":2}})",
       R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2}})"},
      // Tool-call fragments are assembled into the final frame, never sent
      // as deltas.
      {"OpenAiToolCallFragments",
       "openai",
       OPENAI_PATH,
       {event(
            R"({"choices":[{"index":0,"delta":{"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"get_weather","arguments":""}}]}}]})"),
        event(
            R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"city\":"}}]}}]})"),
        event(
            R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"Oslo\"}"}}]},"finish_reason":"tool_calls"}]})"),
        event("[DONE]")},
       {},
       R"({"content":"","tool_calls":[{"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}}],"finish_reason":"tool_calls"})",
       R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}}]},"finish_reason":"tool_calls"}]})"},
      // Thinking is never shown, not even as a delta.
      {"AnthropicThinkingThenText",
       "anthropic",
       ANTHROPIC_PATH,
       {anthropic_event(
            "message_start",
            R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[],"usage":{"input_tokens":9,"output_tokens":1}}})"),
        anthropic_event(
            "content_block_start",
            R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})"),
        anthropic_event(
            "content_block_delta",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"secret plan"}})"),
        anthropic_event("content_block_stop",
                        R"({"type":"content_block_stop","index":0})"),
        anthropic_event("ping", R"({"type":"ping"})"),
        anthropic_event(
            "content_block_start",
            R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})"),
        anthropic_event(
            "content_block_delta",
            R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Short "}})"),
        anthropic_event(
            "content_block_delta",
            R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"answer."}})"),
        anthropic_event("content_block_stop",
                        R"({"type":"content_block_stop","index":1})"),
        anthropic_event(
            "message_delta",
            R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":12}})"),
        anthropic_event("message_stop", R"({"type":"message_stop"})")},
       {"Short ", "answer."},
       R"({"content":"Short answer.","finish_reason":"stop","usage":{"input_tokens":9,"output_tokens":12}})",
       R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"thinking","thinking":"secret plan","signature":"s"},{"type":"text","text":"Short answer."}],"stop_reason":"end_turn","usage":{"input_tokens":9,"output_tokens":12}})"},
      // An error event mid-stream ends in the provider-error form.
      {"AnthropicErrorEvent",
       "anthropic",
       ANTHROPIC_PATH,
       {anthropic_event(
            "message_start",
            R"({"type":"message_start","message":{"id":"msg_2","type":"message","role":"assistant","content":[],"usage":{"input_tokens":1,"output_tokens":1}}})"),
        anthropic_event(
            "error",
            R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})")},
       {},
       R"({"content":"Provider Error: { \"type\": \"overloaded_error\", \"message\": \"Overloaded\" }"})",
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"},
  };
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  for (const stream_case &c : cases) {
    SCOPED_TRACE(c.name);
    // Left without its closing brace so that both requests share one text: `,"stream":true}`
    // completes the streamed one and `}` the other.
    const std::string request =
        std::string(R"({"provider":")") + c.provider +
        R"(","messages":[{"role":"user","content":"q"}])";
    ASSERT_TRUE(fake_->script("POST", c.path, stream_of(c.stream)));
    const frames got = streamed(*daemon, request + R"(,"stream":true})");
    // Tells a hang-up by the daemon from a read that ended in another way, which the payloads
    // alone would not show.
    EXPECT_EQ(got.end, read_result::closed);
    std::vector<std::string> want;
    for (const std::string &text : c.deltas) want.push_back(delta_of(text));
    want.push_back(c.final_frame);
    // Comparing whole lists catches a missing, extra, merged or misplaced frame. For the thinking
    // row the list is the delta `Short `, the delta `answer.`, then the final frame.
    EXPECT_EQ(got.payloads, want);

    // Scripts the same path again, now with the answer in one piece, before the second request
    // goes out.
    ASSERT_TRUE(fake_->script("POST", c.path, whole(c.non_streamed)));
    const request_outcome one = send_request(*daemon, request + "}");
    EXPECT_EQ(one.reply, c.final_frame);
  }
  const std::string err = daemon->stderr_text();
  EXPECT_NE(err.find("[DEBUG] Streaming answer to fd="), std::string::npos);
  EXPECT_NE(err.find("[DEBUG] Stream frame of "), std::string::npos);
  EXPECT_NE(err.find("[DEBUG] Stream to fd="), std::string::npos);
  // The closing quote and brace tie this to the streamed thinking event, whose text ends that way.
  // In the unstreamed body a comma follows the quote, so that body does not match the pattern.
  EXPECT_EQ(err.find("secret plan\"}"), std::string::npos);
  EXPECT_EQ(daemon->stop(), 0);
}

// The first delta reaches the client while the provider still holds the
// rest of its answer; the body asked for the stream (and its usage).
TEST_F(StreamTest, FirstDeltaArrivesBeforeTheStreamEnds)
{
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  // The second piece joins two events, the last delta and `[DONE]`, so that a single hold keeps
  // back everything after the first delta.
  fake_answer answer = stream_of(
      {event(R"({"choices":[{"index":0,"delta":{"content":"first"}}]})"),
       event(
           R"({"choices":[{"index":0,"delta":{"content":" last"},"finish_reason":"stop"}]})") +
           event("[DONE]")});
  // Must be set before `script` is called with the answer.
  answer.chunks[1].hold = true;
  ASSERT_TRUE(fake_->script("POST", OPENAI_PATH, answer));

  const int fd = connect_to_daemon(daemon->socket_path());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_all(
      fd, encode_request_frame(
              R"({"provider":"openai","messages":[],"stream":true})")));
  std::string first;
  // The release comes further down, so a daemon that waited for the full answer before sending
  // would run into this time-out.
  ASSERT_EQ(read_reply_frame(fd, &first, TEST_TIMEOUT_MS), read_result::ok);
  EXPECT_EQ(first, delta_of("first"));
  // Confirms that the provider really is stopped at its held chunk, so the delta just read cannot
  // have come after the end of the stream.
  EXPECT_TRUE(fake_->wait_for_held(1, TEST_TIMEOUT_MS));
  ASSERT_TRUE(fake_->release());
  // Holds only what follows the frame already read, hence two payloads below and not three.
  const frames rest = read_frames(fd);
  close(fd);
  EXPECT_EQ(rest.payloads,
            (std::vector<std::string>{
                delta_of(" last"),
                R"({"content":"first last","finish_reason":"stop"})"}));

  const std::vector<fake_request> seen = fake_->requests();
  // Guards the indexing of `seen[0]` and shows that the stream took a single provider request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].body.find(R"("stream":true)"), std::string::npos);
  // The client's request has no `stream_options`; the daemon adds it. The search is for compact
  // JSON, without spaces.
  EXPECT_NE(seen[0].body.find(R"("stream_options":{"include_usage":true})"),
            std::string::npos);
  EXPECT_EQ(daemon->stop(), 0);
}

// Only the JSON true asks for a stream; a provider that answers a stream
// request with plain JSON, or with an error, gets the one-reply handling.
TEST_F(StreamTest, OneReplyWhenNoStreamIsAskedOrSent)
{
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  const std::string answer =
      R"({"choices":[{"message":{"content":"plain"},"finish_reason":"stop"}]})";
  ASSERT_TRUE(fake_->script("POST", OPENAI_PATH, whole(answer)));
  // The string, the number and `false` must not ask for a stream. `true` does ask, but the
  // provider answers with plain JSON, so all four end in the same single frame.
  for (const char *stream : {R"("stream":"true")", R"("stream":1)",
                             R"("stream":true)", R"("stream":false)"}) {
    SCOPED_TRACE(stream);
    const frames got = streamed(
        *daemon,
        std::string(R"({"provider":"openai","messages":[],)") + stream + "}");
    EXPECT_EQ(got.payloads,
              std::vector<std::string>{
                  R"({"content":"plain","finish_reason":"stop"})"});
  }
  fake_answer refused = whole(R"({"error":{"message":"no stream for you"}})");
  refused.status = 400;
  ASSERT_TRUE(fake_->script("POST", OPENAI_PATH, refused));
  const frames got =
      streamed(*daemon, R"({"provider":"openai","messages":[],"stream":true})");
  ASSERT_EQ(got.payloads.size(), 1u);
  // `rfind` with position 0 can match only at the start, which makes this a prefix test; the rest
  // of the error text is left open.
  EXPECT_EQ(got.payloads[0].rfind(R"({"content":"Provider Error: )", 0), 0u);
  EXPECT_EQ(daemon->stop(), 0);
}

// A client that hangs up mid-stream ends its transfer at once; the daemon
// goes on serving.
TEST_F(StreamTest, ClientHangingUpMidStreamAbortsTheTransfer)
{
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  fake_answer answer =
      stream_of({event(R"({"choices":[{"index":0,"delta":{"content":"a"}}]})"),
                 event("[DONE]")});
  // Holding `[DONE]` keeps the stream from finishing by itself, and nothing in this test releases
  // it, so an end to the transfer has to come from the client's leaving.
  answer.chunks[1].hold = true;
  ASSERT_TRUE(fake_->script("POST", OPENAI_PATH, answer));
  const int fd = connect_to_daemon(daemon->socket_path());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_all(
      fd, encode_request_frame(
              R"({"provider":"openai","messages":[],"stream":true})")));
  std::string first;
  // Reading one delta before closing makes sure the transfer is in mid-stream, not still
  // connecting.
  ASSERT_EQ(read_reply_frame(fd, &first, TEST_TIMEOUT_MS), read_result::ok);
  close(fd);
  // The daemon goes on serving, and the provider sees the abandoned stream
  // reset (libcurl sends the reset with the connection's next traffic).
  ASSERT_TRUE(fake_->script(
      "POST", "/openai/v1/chat/completions",
      whole(R"({"choices":[{"message":{"content":"served"}}]})")));
  // This provider uses a path of its own, so the request gets the answer just scripted and not the
  // held stream.
  const request_outcome next =
      send_request(*daemon, R"({"provider":"groq","messages":[]})");
  EXPECT_EQ(next.reply, R"({"content":"served"})");
  // Polled because the reset reaches the provider some time after the close. Index 0 is the
  // abandoned stream, the first request sent.
  EXPECT_TRUE(poll_until(TEST_TIMEOUT_MS, [] {
    const std::vector<fake_request> seen = fake_->requests();
    return !seen.empty() && seen[0].aborted;
  }));
  EXPECT_EQ(daemon->stop(), 0);
}

// Resident memory of a process in KiB, or -1.
long rss_kib(pid_t pid)
{
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE *file = fopen(path.c_str(), "r");
  if (file == nullptr) return -1;
  char line[256];
  // Stays -1 when no `VmRSS` line is found: on other lines `sscanf` fails at the literal text and
  // leaves the variable alone.
  long kib = -1;
  while (fgets(line, sizeof line, file) != nullptr)
    if (sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  fclose(file);
  return kib;
}

// A reader that takes nothing for a while: the transfer pauses instead of
// the daemon holding the answer, and every delta still arrives in order.
TEST_F(StreamTest, SlowReaderPausesTheTransfer)
{
  auto daemon = start_daemon({"-f"});
  ASSERT_NE(daemon, nullptr);
  // 2000 pieces of 16 KiB make 32000 KiB, about twice the growth allowed below, so a daemon that
  // took in the whole answer while its reader waits would exceed the limit.
  const std::string piece(16 * 1024, 'x');
  std::vector<std::string> pieces;
  constexpr int COUNT = 2000;  // about 32 MiB of text
  for (int i = 0; i < COUNT; i++)
    pieces.push_back(event(R"({"choices":[{"index":0,"delta":{"content":")" +
                           piece + R"("}}]})"));
  pieces.push_back(event("[DONE]"));
  ASSERT_TRUE(fake_->script("POST", OPENAI_PATH, stream_of(pieces)));
  // The baseline is taken after scripting and from the daemon's own process, so the large strings
  // built in this test do not count.
  const long before = rss_kib(daemon->pid());

  const int fd = connect_to_daemon(daemon->socket_path());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_all(
      fd, encode_request_frame(
              R"({"provider":"openai","messages":[],"stream":true})")));
  // Reads nothing for 1.5 seconds, giving the provider time to fill whatever buffers lie between
  // it and the client.
  usleep(1500 * 1000);
  const long waiting = rss_kib(daemon->pid());
  EXPECT_LT(waiting - before, 16 * 1024) << "KiB held for a reader that waits";

  size_t deltas = 0;
  std::string payload;
  // Ends at the first result other than `ok`, be it the hang-up or a time-out. Only payloads that
  // open with `{"delta":` are counted, which leaves out the final frame.
  while (read_reply_frame(fd, &payload, TEST_TIMEOUT_MS) == read_result::ok) {
    if (payload.rfind(R"({"delta":)", 0) == 0) deltas++;
  }
  close(fd);
  // A lower bound: fewer frames than events would mean that deltas were lost or merged.
  EXPECT_GE(deltas, static_cast<size_t>(COUNT));
  EXPECT_EQ(daemon->stop(), 0);
}

// With -g one record follows the final frame, with the whole text and the
// usage the stream carried.
TEST_F(StreamTest, AuditRecordHasTheWholeTextAndUsage)
{
  auto daemon = start_daemon({"-g"});
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE(fake_->script(
      "POST", OPENAI_PATH,
      stream_of(
          {event(R"({"choices":[{"index":0,"delta":{"content":"to"}}]})"),
           event(
               R"({"choices":[{"index":0,"delta":{"content":"tal"},"finish_reason":"stop"}]})"),
           event(
               R"({"choices":[],"usage":{"prompt_tokens":4,"completion_tokens":2}})"),
           event("[DONE]")})));
  const frames got =
      streamed(*daemon, R"({"provider":"openai","messages":[],"stream":true})");
  EXPECT_EQ(
      got.payloads.back(),
      R"({"content":"total","finish_reason":"stop","usage":{"input_tokens":4,"output_tokens":2}})");
  // The record is written after the final frame, so the client can be done before it shows up in
  // stderr; reading the text without this wait would be a race.
  EXPECT_TRUE(daemon->wait_for_stderr("\"usage\"", TEST_TIMEOUT_MS));
  const std::string err = daemon->stderr_text();
  EXPECT_NE(err.find(R"("response": "total")"), std::string::npos) << err;
  // The record has its own names and spacing for usage: `prompt_tokens` 4 becomes `input_tokens` 4
  // in the reply and `token_in` 4 here.
  EXPECT_NE(err.find(R"("usage": { "token_in": 4, "token_out": 2 })"),
            std::string::npos)
      << err;
  EXPECT_EQ(daemon->stop(), 0);
}

}  // namespace
