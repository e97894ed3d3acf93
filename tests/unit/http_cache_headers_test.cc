// What an HTTP request's headers ask of the answer cache.
#include <gtest/gtest.h>

#include <string>

#include "http/cache_headers.h"

namespace {

// Runs each set of header fields through the real request reader, then asks read_cache_headers
// what the parsed request wants. The ask and the age limit are checked apart, since a field can
// set one and leave the other. In the limit -1 means none was stated, while 0 is a limit of its
// own.
TEST(HttpCacheHeadersTest, FieldsAskForTheCacheOrKeepOutOfIt)
{
  const struct {
    const char *fields;
    cache_ask asked;
    // Seconds in the field, milliseconds here: max-age=60 gives 60000, and a number too large to
    // hold is cut to 2^31 seconds before the conversion.
    int64_t max_age_ms;
  } cases[] = {
      {"", cache_ask::unsaid, -1},
      {"X-Velto-Cache: on\r\n", cache_ask::on, -1},
      {"x-velto-cache:  OFF \r\n", cache_ask::off, -1},
      {"X-Velto-Cache: maybe\r\n", cache_ask::unsaid, -1},
      {"Cache-Control: max-age=60\r\n", cache_ask::on, 60000},
      {"Cache-Control: Max-Age=\"5\"\r\n", cache_ask::on, 5000},
      {"Cache-Control: max-age=0\r\n", cache_ask::on, 0},
      // The least of several, over several fields.
      {"Cache-Control: max-age=60, foo\r\nCache-Control: max-age=30\r\n",
       cache_ask::on, 30000},
      {"Cache-Control: max-age=99999999999999999999\r\n", cache_ask::on,
       (int64_t{1} << 31) * 1000},
      // A value no cache can read is no directive.
      {"Cache-Control: max-age=-1, max-age=1s, max-age\r\n", cache_ask::unsaid,
       -1},
      {"Cache-Control: no-cache\r\n", cache_ask::unsaid, 0},
      {"Cache-Control: no-cache\r\nX-Velto-Cache: on\r\n", cache_ask::on, 0},
      {"Cache-Control: max-age=60\r\nX-Velto-Cache: off\r\n", cache_ask::off,
       60000},
      {"Cache-Control: max-age=60 , no-store\r\nX-Velto-Cache: on\r\n",
       cache_ask::off, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fields);
    const std::string bytes =
        std::string("POST /v1/chat/completions HTTP/1.1\r\nHost: h\r\n") +
        c.fields + "Content-Length: 0\r\n\r\n";
    http_request_reader reader;
    http_reader_begin(&reader, 1024);
    size_t taken = 0;
    ASSERT_EQ(http_reader_feed(&reader, bytes.data(), bytes.size(), &taken),
              http_read::complete);
    // Neither start value is what a plain request yields, so a row expecting unsaid and -1 fails
    // if the call leaves its outputs unwritten.
    cache_ask asked = cache_ask::on;
    int64_t max_age_ms = 7;
    read_cache_headers(reader.request, &asked, &max_age_ms);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(max_age_ms, c.max_age_ms);
  }
}

}  // namespace
