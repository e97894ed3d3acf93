// The server-sent event parser: line ends, fields, comments, the end of the
// body, the bound, and the same events whatever the pieces the body comes in.
#include "stream/sse_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Events as "name|data", with "|done" for the end marker.
struct collected {
  std::vector<std::string> events;
  outcome status = outcome::ok;
};

bool on_event(void *user, const sse_event &event)
{
  std::string text(event.name, event.name_len);
  text += '|';
  text.append(event.data, event.data_len);
  if (event.is_done) text += "|done";
  static_cast<std::vector<std::string> *>(user)->push_back(text);
  return true;
}

// Feeds body cut at the given offsets (ascending), then finishes.
collected parse(const std::string &body, const std::vector<size_t> &cuts = {},
                size_t max_bytes = SSE_DEFAULT_MAX_BYTES)
{
  collected out;
  sse_parser parser;
  parser.max_bytes = max_bytes;
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(body.size());
  for (const size_t end : ends) {
    out.status = sse_parser_feed(&parser, body.data() + from, end - from,
                                 on_event, &out.events);
    if (out.status != outcome::ok) return out;
    from = end;
  }
  out.status = sse_parser_finish(&parser, on_event, &out.events);
  return out;
}

TEST(SseParserTest, ReadsLinesFieldsAndEvents)
{
  struct row {
    const char *name;
    std::string body;
    std::vector<std::string> events;
  };
  const row rows[] = {
      {"LineFeeds", "data: a\n\ndata: b\n\n", {"|a", "|b"}},
      {"CarriageReturnLineFeeds",
       "data: a\r\n\r\ndata: b\r\n\r\n",
       {"|a", "|b"}},
      {"CarriageReturns", "data: a\r\rdata: b\r\r", {"|a", "|b"}},
      // "\r\n\r" is one line end and then a blank line, not three.
      {"MixedLineEnds", "data: a\r\n\rdata: b\n\r\n", {"|a", "|b"}},
      {"OneSpaceAfterTheColonGoes", "data:a\n\ndata:  a\n\n", {"|a", "| a"}},
      {"ColonsInTheValueStay",
       "data: {\"k\":\"v:w\"}\n\n",
       {"|{\"k\":\"v:w\"}"}},
      {"DataLinesJoinedByLineFeed", "data: a\ndata:\ndata: b\n\n", {"|a\n\nb"}},
      {"EmptyDataIsStillAnEvent", "data\n\ndata:\n\n", {"|", "|"}},
      {"EventNamePerEvent",
       "event: message_start\ndata: {}\n\ndata: {}\n\n",
       {"message_start|{}", "|{}"}},
      {"LastEventNameWins", "event: a\nevent: b\ndata: x\n\n", {"b|x"}},
      // Without data there is nothing to dispatch, and the name is dropped.
      {"EventWithoutDataIsDropped", "event: ping\n\ndata: x\n\n", {"|x"}},
      {"CommentsIgnored", ": keep-alive\n\n:\ndata: x\n: inside\n\n", {"|x"}},
      {"IdRetryAndUnknownFieldsIgnored",
       "id: 7\nretry: 3000\nfoo: bar\ndata: x\n\n",
       {"|x"}},
      {"BlankLinesAloneDispatchNothing", "\n\n\r\n\r", {}},
      {"DoneMarker",
       "data: [DONE]\n\ndata: [DONE] \n\n",
       {"|[DONE]|done", "|[DONE] "}},
      // The body ends without the blank line, or without any line end.
      {"TrailingEventAtTheEnd", "data: a\n\ndata: b\n", {"|a", "|b"}},
      {"TrailingLineWithoutLineEnd", "event: e\ndata: b", {"e|b"}},
      {"TrailingCarriageReturn", "data: b\r", {"|b"}},
      // A large event's buffers go back to the system; the next one still
      // reads.
      {"LargeEventThenSmall",
       "data: " + std::string(100000, 'x') + "\n\ndata: y\n\n",
       {"|" + std::string(100000, 'x'), "|y"}},
      {"Utf8AndNulBytesPassThrough",
       std::string("data: \xC3\xA9\0z\n\n", 12),
       {std::string("|\xC3\xA9\0z", 5)}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const collected out = parse(r.body);
    EXPECT_EQ(out.status, outcome::ok);
    EXPECT_EQ(out.events, r.events);
  }
}

// A stream with every line-end style, a comment, a CRLF, multi-line data and
// a two- and three-byte UTF-8 character, cut at every place and at every
// pair of places, reads the same as in one piece.
TEST(SseParserTest, SameEventsWhereverTheBodyIsCut)
{
  const std::string body =
      ": hi\r\nevent: a\r\ndata: \xC3\xA9t\xC3\xA9\r\n\r\n"
      "data: x\rdata: \xE2\x82\xAC\r\r"
      "data: [DONE]\n\ndata: end\r";
  const collected whole = parse(body);
  ASSERT_EQ(whole.status, outcome::ok);
  ASSERT_EQ(whole.events,
            (std::vector<std::string>{"a|\xC3\xA9t\xC3\xA9", "|x\n\xE2\x82\xAC",
                                      "|[DONE]|done", "|end"}));
  for (size_t i = 0; i <= body.size(); i++) {
    for (size_t j = i; j <= body.size(); j++) {
      const collected cut = parse(body, {i, j});
      ASSERT_EQ(cut.events, whole.events) << "cut at " << i << " and " << j;
      ASSERT_EQ(cut.status, outcome::ok);
    }
  }
}

TEST(SseParserTest, LinesAndEventsPastTheBoundAreRefused)
{
  struct row {
    const char *name;
    std::string body;
    std::vector<size_t> cuts;
    outcome status;
  };
  // The bound is 16 bytes: "data: " and ten more make exactly 16.
  const row rows[] = {
      {"LineAtTheBound", "data: 0123456789\n\n", {}, outcome::ok},
      {"LineOverTheBound", "data: 0123456789A\n\n", {}, outcome::too_large},
      {"LineOverTheBoundInPieces",
       "data: 0123456789A\n\n",
       {3, 9, 15},
       outcome::too_large},
      {"UnendedLineOverTheBound",
       "data: 0123456789AB",
       {4},
       outcome::too_large},
      // Each line fits; their data together (5 + 1 + 5 + 1 + 5) does not.
      {"DataOverTheBound",
       "data:01234\ndata:01234\ndata:01234\n\n",
       {},
       outcome::too_large},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const collected out = parse(r.body, r.cuts, 16);
    EXPECT_EQ(out.status, r.status);
    EXPECT_EQ(out.events.empty(), r.status != outcome::ok);
  }
}

TEST(SseParserTest, StaysStoppedAfterAFailure)
{
  sse_parser parser;
  parser.max_bytes = 8;
  std::vector<std::string> events;
  EXPECT_EQ(
      sse_parser_feed(&parser, "data: 0123456789\n\n", 18, on_event, &events),
      outcome::too_large);
  EXPECT_EQ(sse_parser_feed(&parser, "data: a\n\n", 9, on_event, &events),
            outcome::too_large);
  EXPECT_EQ(sse_parser_finish(&parser, on_event, &events), outcome::too_large);
  EXPECT_TRUE(events.empty());

  // A handler that gives up stops the rest of the piece.
  sse_parser stopping;
  int calls = 0;
  const auto give_up = [](void *user, const sse_event &) {
    ++*static_cast<int *>(user);
    return false;
  };
  EXPECT_EQ(
      sse_parser_feed(&stopping, "data: a\n\ndata: b\n\n", 18, give_up, &calls),
      outcome::stopped);
  EXPECT_EQ(sse_parser_finish(&stopping, give_up, &calls), outcome::stopped);
  EXPECT_EQ(calls, 1);
}

// A body without the event-stream type is taken for one only when its first
// non-blank bytes are a field or a comment; its first bytes may come in
// pieces too short to tell.
TEST(SseParserTest, SniffsAnEventStreamByItsFirstField)
{
  struct sniff_case {
    const char *bytes;
    sse_sniff want;
  };
  const sniff_case cases[] = {
      {"data: {}", sse_sniff::event_stream},
      {"\r\n\n  event:message_start", sse_sniff::event_stream},
      {"id:1", sse_sniff::event_stream},
      {": keep-alive", sse_sniff::event_stream},
      {"data:", sse_sniff::event_stream},
      {"", sse_sniff::undecided},
      {" \n\t", sse_sniff::undecided},
      {"da", sse_sniff::undecided},
      {"\neven", sse_sniff::undecided},
      {"i", sse_sniff::undecided},
      {"{\"data: \":1}", sse_sniff::other},
      {"[]", sse_sniff::other},
      {"dato:", sse_sniff::other},
      {"data ", sse_sniff::other},
      {"Data:", sse_sniff::other},
      {"retry: 10", sse_sniff::other},
      {"<html>", sse_sniff::other},
  };
  for (const sniff_case &c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(sniff_event_stream(c.bytes, strlen(c.bytes)), c.want);
  }
}

}  // namespace
