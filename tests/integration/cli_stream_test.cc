// The velto command against a scripted stand-in for the daemon: streamed
// answers (text frames as they arrive, then the reply frame) and replies the
// real daemon never sends, which velto must report instead of trusting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scripted_daemon.h"
#include "support/temp_dir.h"
#include "support/velto_run.h"

namespace {

std::vector<scripted_step> frames(const std::vector<std::string> &payloads)
{
  std::vector<scripted_step> steps;
  for (const std::string &payload : payloads)
    steps.push_back({frame_of(payload), {}});
  return steps;
}

velto_result run_against(scripted_daemon &daemon, std::vector<std::string> args,
                         const std::string &stdout_path = "")
{
  velto_call call;
  call.args = std::move(args);
  // A row that needs no key: nothing but the chat reaches the stand-in.
  call.env = {{"VELTO_SOCKET", daemon.socket_path()},
              {"VELTO_PROVIDER", "ollama"}};
  call.stdout_path = stdout_path;
  return run_velto(call);
}

// Two proofs are combined: the conditions show that each piece was out in time, and the final
// comparison shows that the reply frame, which repeats the whole text, added nothing but the
// closing newline.
TEST(CliStreamTest, TextPrintedAsItArrivesAndNeverTwice)
{
  temp_dir dir;
  ASSERT_FALSE(dir.path().empty());
  // A named file, because run_velto hands back its result when velto has ended, while the
  // conditions must read the output in mid-run. Declared before the daemon, so it outlives the
  // conditions that refer to it.
  const std::string out_path = dir.path() + "/out";
  // Each delta must be on standard output before the next frame is sent.
  const auto printed = [&out_path](const char *text) {
    // Compares the whole file, so a piece printed twice fails as surely as one held back. The text
    // pointer is copied and must point to a literal or something else that lives as long as the
    // daemon.
    return [&out_path, text] { return read_file_text(out_path) == text; };
  };
  // Every condition names the text of all frames before its own: "Hel", then "Hel" + "lo, " =
  // "Hello, ", then "Hello, world". The first frame has nothing to wait for.
  scripted_daemon daemon({
      {frame_of(R"({"delta":"Hel"})"), {}},
      {frame_of(R"({"delta":"lo, "})"), printed("Hel")},
      {frame_of(R"({"delta":"world"})"), printed("Hello, ")},
      {frame_of(R"({"content":"Hello, world"})"), printed("Hello, world")},
  });
  ASSERT_FALSE(daemon.socket_path().empty());
  const velto_result got = run_against(daemon, {"--stream", "hi"}, out_path);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "Hello, world\n");
  EXPECT_EQ(got.err, "");
  // Needed beside the check on got.out: text printed in one go at the end would give the same
  // final output.
  EXPECT_FALSE(daemon.waited_in_vain()) << "a delta was held back";
  // Compares the complete request, so an added key, such as a model nobody chose, would fail too.
  EXPECT_EQ(
      daemon.request(),
      R"({"provider":"ollama","messages":[{"role":"user","content":"hi"}],)"
      R"("stream":true})");
}

TEST(CliStreamTest, StreamEndings)
{
  struct stream_case {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> payloads;
    int status;
    const char *out;
    const char *err;  // contained in standard error ("" : it is empty)
    // Whether the request must carry "stream":true. False is checked as well: the text must then
    // be absent.
    bool asks_stream;
  };
  // Status 1 goes with an error the daemon reports, 4 with a connection that ends before the reply
  // frame. In both rows the partial "Par" stays on standard output and is closed with a newline.
  // With --json every frame is a line of its own, so "A" shows in the delta and again in the
  // reply.
  const stream_case cases[] = {
      // An older daemon, or a relayed answer: the reply frame alone.
      {"ReplyOnly",
       {"--stream", "hi"},
       {R"({"content":"Whole"})"},
       0,
       "Whole\n",
       "",
       true},
      {"EmptyDeltasThenReply",
       {"--stream", "hi"},
       {R"({"delta":""})", R"({"content":"Whole"})"},
       0,
       "Whole\n",
       "",
       true},
      // Standard output is a file here: no stream unless asked.
      {"NotAskedOnAFile",
       {"hi"},
       {R"({"content":"Whole"})"},
       0,
       "Whole\n",
       "",
       false},
      {"NoStreamOption",
       {"--stream", "--no-stream", "hi"},
       {R"({"content":"Whole"})"},
       0,
       "Whole\n",
       "",
       false},
      {"ErrorAfterText",
       {"--stream", "hi"},
       {R"({"delta":"Par"})", R"({ "error": "Provider error: timed out" })"},
       1,
       "Par\n",
       "Provider error: timed out\n",
       true},
      {"ClosedAfterText",
       {"--stream", "hi"},
       {R"({"delta":"Par"})"},
       4,
       "Par\n",
       "before the end of the answer",
       true},
      {"JsonFramesAsTheyCame",
       {"--stream", "--json", "hi"},
       {R"({"delta":"A"})", R"({"content":"A"})"},
       0,
       "{\"delta\":\"A\"}\n{\"content\":\"A\"}\n",
       "",
       true},
  };
  for (const stream_case &c : cases) {
    SCOPED_TRACE(c.name);
    scripted_daemon daemon(frames(c.payloads));
    ASSERT_FALSE(daemon.socket_path().empty());
    const velto_result got = run_against(daemon, c.args);
    EXPECT_EQ(got.status, c.status) << got.err;
    EXPECT_EQ(got.out, c.out);
    // An empty string is found at position 0 of any text, so the search below would pass whatever
    // velto wrote; silence needs its own comparison.
    if (c.err[0] == '\0') {
      EXPECT_EQ(got.err, "");
    } else {
      EXPECT_NE(got.err.find(c.err), std::string::npos) << got.err;
    }
    EXPECT_EQ(daemon.request().find(R"("stream":true)") != std::string::npos,
              c.asks_stream)
        << daemon.request();
  }
}

TEST(CliStreamTest, RawPrintsEveryFrameAsItCame)
{
  scripted_daemon daemon(frames({R"({"delta":"A"})", R"({"content":"A"})"}));
  ASSERT_FALSE(daemon.socket_path().empty());
  velto_call call;
  call.args = {"raw"};
  call.env = {{"VELTO_SOCKET", daemon.socket_path()}};
  call.input = R"({"provider":"openai","stream":true})";
  const velto_result got = run_velto(call);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "{\"delta\":\"A\"}\n{\"content\":\"A\"}\n");
  EXPECT_EQ(daemon.request(), call.input);
}

TEST(CliStreamTest, TerminalGetsTextAsItArrivesByDefault)
{
  scripted_daemon daemon(frames({R"({"delta":"Hi"})", R"({"delta":" there"})",
                                 R"({"content":"Hi there"})"}));
  ASSERT_FALSE(daemon.socket_path().empty());
  velto_call call;
  // Socket and provider come from options here, with no environment set, and --stream is left out:
  // the terminal alone must bring about the streaming.
  call.args = {"--socket", daemon.socket_path(), "-p", "ollama", "hi"};
  call.stdout_is_tty = true;
  const velto_result got = run_velto(call);
  EXPECT_EQ(got.status, 0) << got.err;
  // The terminal's output processing turns the newline into a carriage return and a newline; velto
  // itself ends the text as it does for a file.
  EXPECT_EQ(got.out, "Hi there\r\n");
  EXPECT_NE(daemon.request().find(R"("stream":true)"), std::string::npos);
}

TEST(CliStreamTest, BrokenRepliesReportedNotTrusted)
{
  struct broken_case {
    const char *name;
    // Sent as they stand, length header included, so a row can lie about the length. Rows with a
    // sound header use frame_of.
    std::string bytes;  // all the stand-in sends
    std::vector<std::string> args;
    int status;
    const char *err;
  };
  // A header is four bytes, highest first: 10 00 00 01 is 268435457, one more than 256 MiB, and 00
  // 00 00 20 announces 32 bytes of which 10 follow. The explicit counts given to std::string are
  // needed, since a literal with zero bytes would otherwise end at the first. Status 1 means a
  // reply that cannot be used, 4 a connection that ended too soon.
  const broken_case cases[] = {
      {"NotJson", frame_of("<html>oops</html>"), {"hi"}, 1, "not valid JSON"},
      {"TrailingGarbage",
       frame_of(R"({"content":"a"} x)"),
       {"hi"},
       1,
       "not valid JSON"},
      // Announces 4 GiB - 1: refused before a byte of it is read.
      {"TooLarge",
       std::string("\xff\xff\xff\xff", 4) + "{}",
       {"hi"},
       1,
       "4294967295 bytes"},
      {"JustOverTheCap",
       std::string("\x10\x00\x00\x01", 4),
       {"hi"},
       1,
       "268435457 bytes"},
      {"CutShortPayload",
       std::string("\x00\x00\x00\x20", 4) + "{\"content\"",
       {"hi"},
       4,
       "cut short"},
      {"CutShortHeader", std::string("\x00\x00", 2), {"hi"}, 4, "cut short"},
      {"NoText", frame_of(R"({"answer":"a"})"), {"hi"}, 1, "no answer text"},
      {"NoModelList",
       frame_of(R"({"content":"a"})"),
       {"models"},
       1,
       "no model list"},
      {"ClosedRawRequest", "", {"raw"}, 4, "without a reply"},
  };
  for (const broken_case &c : cases) {
    SCOPED_TRACE(c.name);
    scripted_daemon daemon({{c.bytes, {}}});
    ASSERT_FALSE(daemon.socket_path().empty());
    velto_call call;
    call.args = c.args;
    call.env = {{"VELTO_SOCKET", daemon.socket_path()},
                {"VELTO_PROVIDER", "ollama"}};
    // The raw row needs a JSON object to send. The other rows get the same input, which does not
    // matter to them as the request is not checked.
    call.input = "{}";
    const velto_result got = run_velto(call);
    EXPECT_EQ(got.status, c.status) << got.err;
    EXPECT_NE(got.err.find(c.err), std::string::npos) << got.err;
    // Whatever arrived of a broken reply must stay off standard output, where a script would take
    // it for an answer.
    EXPECT_EQ(got.out, "");
  }
}

}  // namespace
