// The HTTP request reader: what a request's bytes come to however they are
// cut into pieces, where one request ends and the next begins, and which
// heads it refuses with which status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/request_reader.h"

namespace {

// Feeds requests to the reader in pieces of several sizes and expects the same result for each
// size. The feed helper offers bytes until the reader reports complete or refused, and the tests
// then look at the request, status or flags left in the reader. A reader has to be begun before
// its first byte and again before each further request. This body limit is small so that the rows
// for overlong bodies can pass it by a single byte.
constexpr size_t MAX_BODY = 1024;

struct read_outcome {
  // Stays at more if there were no bytes to feed, since the loop then never calls the reader.
  http_read last = http_read::more;
  size_t taken = 0;  // of all the bytes fed
  int status = 0;
};

// Feeds bytes in pieces of piece bytes until the reader stops taking them.
read_outcome feed(http_request_reader *reader, const std::string &bytes,
                  size_t piece)
{
  read_outcome out;
  // Advances by what the reader took, not by what was offered, so bytes it left are offered again.
  // A reader that answered more without taking anything would keep this loop running forever.
  for (size_t at = 0; at < bytes.size();) {
    const size_t len = std::min(piece, bytes.size() - at);
    size_t taken = 0;
    out.last = http_reader_feed(reader, bytes.data() + at, len, &taken);
    out.taken += taken;
    at += taken;
    if (out.last != http_read::more) break;
  }
  // Copied whatever the result was; it has a meaning only after a refusal.
  out.status = reader->refusal_status;
  return out;
}

// The marker keeps an absent field apart from one that is there with an empty value, as X-Empty
// is. Callers give names in lower case although the requests spell them otherwise, so the lookup
// must ignore case.
std::string field(const http_request &request, const char *name)
{
  std::string_view value;
  return http_field_value(request, name, &value) ? std::string(value)
                                                 : "<none>";
}

TEST(HttpRequestReaderTest, PiecesOfAnySizeReadTheSameRequest)
{
  // The chunks of 3 and 2 bytes join to "abcde", and the extension after the second size is
  // dropped. X-Sum follows the zero chunk, which makes it a trailer.
  const std::string first =
      "POST /v1/chat/completions?x=1 HTTP/1.1\r\nHost: localhost\r\n"
      "Authorization:  Bearer k  \r\nX-Empty:\r\nTransfer-Encoding: chunked\r\n"
      "\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-Sum: 5\r\n\r\n";
  const std::string next = "GET /v1/models HTTP/1.1\r\nHost: h\r\n\r\n";
  // Pieces of one byte put a cut between every two bytes, even inside a CRLF. 4096 is more than
  // both requests together, so there the first one must end in the middle of a piece.
  for (const size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE(piece);
    http_request_reader reader;
    http_reader_begin(&reader, MAX_BODY);
    const read_outcome got = feed(&reader, first + next, piece);
    ASSERT_EQ(got.last, http_read::complete);
    // The next request's bytes are left for it.
    EXPECT_EQ(got.taken, first.size());
    const http_request &request = reader.request;
    EXPECT_EQ(std::string(request.target.text()), "/v1/chat/completions?x=1");
    EXPECT_EQ(field(request, "authorization"), "Bearer k");
    EXPECT_EQ(field(request, "x-empty"), "");
    EXPECT_EQ(field(request, "host"), "localhost");
    // Trailer fields after a chunked body are not the head's.
    EXPECT_EQ(field(request, "x-sum"), "<none>");
    // Host, Authorization, X-Empty and Transfer-Encoding; a counted trailer would make five.
    EXPECT_EQ(request.field_count, 4u);
    EXPECT_EQ(std::string(request.body.text()), "abcde");
    EXPECT_TRUE(request.keep_alive);

    // Reuses the reader, as a kept-alive connection would. Beginning again must drop the first
    // request's fields, which the absent authorization below shows.
    http_reader_begin(&reader, MAX_BODY);
    ASSERT_EQ(feed(&reader, next, piece).last, http_read::complete);
    EXPECT_EQ(std::string(reader.request.target.text()), "/v1/models");
    EXPECT_EQ(field(reader.request, "authorization"), "<none>");
  }
}

TEST(HttpRequestReaderTest, RefusedHeadsHaveTheirStatusInAnyPieces)
{
  // Added so that a row fails for its own reason: without it an HTTP/1.1 request already earns a
  // 400, as NoHost shows.
  const std::string host = "Host: x\r\n";
  struct refused_case {
    const char *name;
    // TooLongTarget and TooLongHead never finish their head, so the refusal must come from the
    // limit while bytes still arrive. In TooLongChunks the size 401 is hexadecimal for 1025, one
    // more than MAX_BODY.
    std::string bytes;
    int status;
  } cases[] = {
      {"Fold", "GET / HTTP/1.1\r\n" + host + "X: a\r\n b\r\n\r\n", 400},
      {"TabFold", "GET / HTTP/1.1\r\n" + host + "X: a\r\n\tb\r\n\r\n", 400},
      {"BlankName", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"TwoLengths",
       "POST / HTTP/1.1\r\n" + host +
           "Content-Length: 1\r\nContent-Length: 1\r\n\r\nab",
       400},
      {"LengthAndChunked",
       "POST / HTTP/1.1\r\n" + host +
           "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"IdentityCoding",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: identity\r\n\r\n",
       501},
      {"NoHost", "GET / HTTP/1.1\r\n\r\n", 400},
      {"TooLongBody",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 1025\r\n\r\n", 413},
      {"TooLongChunks",
       "POST / HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\n401\r\n" + std::string(1025, 'a'),
       413},
      {"TooLongTarget",
       "GET /" + std::string(HTTP_MAX_TARGET_BYTES, 'a') + " HTTP/1.1\r\n",
       414},
      {"TooLongHead",
       "GET / HTTP/1.1\r\nX: " + std::string(HTTP_MAX_HEAD_BYTES, 'a'), 431},
      {"Expectation", "GET / HTTP/1.1\r\n" + host + "Expect: x\r\n\r\n", 417},
      {"UnknownMethod", "BREW / HTTP/1.1\r\n" + host + "\r\n", 405},
      {"NoRequestLine", "\x01\x02 / HTTP/1.1\r\n\r\n", 400},
  };
  for (const refused_case &c : cases) {
    for (const size_t piece : {size_t{1}, size_t{3}, size_t{1 << 20}}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " +
                   std::to_string(piece));
      http_request_reader reader;
      http_reader_begin(&reader, MAX_BODY);
      // How many bytes were taken before the refusal is not compared, as only the status and the
      // reason have to agree between piece sizes.
      const read_outcome got = feed(&reader, c.bytes, piece);
      EXPECT_EQ(got.last, http_read::refused);
      EXPECT_EQ(got.status, c.status);
      EXPECT_NE(reader.refusal_why, nullptr);
    }
  }
}

TEST(HttpRequestReaderTest, ContinueIsWantedOnlyWhenABodyFollows)
{
  struct continue_case {
    const char *head;
    // The expectation matches in any letter case. With a length of 0 there is no body to wait for,
    // so nothing is wanted.
    bool wants;
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: "
       "3\r\n\r\n",
       true},
      {"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       true},
      {"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: "
       "0\r\n\r\n",
       false},
  };
  for (const continue_case &c : cases) {
    SCOPED_TRACE(c.head);
    http_request_reader reader;
    http_reader_begin(&reader, MAX_BODY);
    // The result is not checked because it differs by row: the first two heads still lack their
    // body, while the third is a whole request.
    feed(&reader, c.head, 4096);
    EXPECT_EQ(reader.wants_continue, c.wants);
  }
}

TEST(HttpRequestReaderTest, KeepAliveFollowsVersionAndConnection)
{
  struct keep_case {
    const char *request;
    // HTTP/1.1 stays open unless told to close, and HTTP/1.0 closes unless told to stay open. The
    // 1.0 rows also show that Host is required only from 1.1 on.
    bool keep_alive;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const keep_case &c : cases) {
    SCOPED_TRACE(c.request);
    http_request_reader reader;
    http_reader_begin(&reader, MAX_BODY);
    ASSERT_EQ(feed(&reader, c.request, 4096).last, http_read::complete);
    EXPECT_EQ(reader.request.keep_alive, c.keep_alive);
  }
}

}  // namespace
