// Frames leaving through a real socket: header and payload together, in
// order, across as many writes as a slow reader needs.
#include "lifecycle/output_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

sized_text text_of(const std::string &bytes)
{
  sized_text text;
  text.text.reset(static_cast<char *>(malloc(bytes.size() + 1)));
  memcpy(text.text.get(), bytes.data(), bytes.size());
  text.len = bytes.size();
  return text;
}

std::string framed(const std::string &payload)
{
  const auto n = static_cast<uint32_t>(payload.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                  static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + payload;
}

class OutputQueueTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
    ASSERT_EQ(fcntl(pair_[0], F_SETFL, O_NONBLOCK), 0);
  }
  void TearDown() override
  {
    close(pair_[0]);
    if (pair_[1] >= 0) close(pair_[1]);
  }

  // Reads what is there now from the client's end.
  std::string drain()
  {
    std::string got;
    char chunk[65536];
    for (;;) {
      const ssize_t n = recv(pair_[1], chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) return got;
      got.append(chunk, static_cast<size_t>(n));
    }
  }

  int pair_[2] = {-1, -1};
};

TEST_F(OutputQueueTest, BigFrameReachesSlowReaderWhole)
{
  std::string payload(8 << 20, 'x');
  for (size_t i = 0; i < payload.size(); i += 4093) payload[i] = 'y';
  output_queue out;
  ASSERT_TRUE(out.push(text_of(payload)));
  std::string got;
  int rounds = 0;
  bool progressed = false;
  while (out.flush(pair_[0], &progressed) == flush_result::pending) {
    EXPECT_TRUE(progressed || rounds > 0);
    got += drain();
    ASSERT_LT(++rounds, 100000);
  }
  got += drain();
  EXPECT_GT(rounds, 1);  // the socket buffer is far smaller than 8 MiB
  EXPECT_EQ(got, framed(payload));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(out.bytes_waiting(), 0u);
}

TEST_F(OutputQueueTest, FramesGoOutInOrder)
{
  output_queue out;
  ASSERT_TRUE(out.push(text_of(R"({"delta":"a"})")));
  ASSERT_TRUE(out.push(text_of("")));
  ASSERT_TRUE(out.push(text_of(R"({"content":"ab"})")));
  EXPECT_EQ(out.bytes_waiting(), 12u + 13u + 16u);
  bool progressed = false;
  EXPECT_EQ(out.flush(pair_[0], &progressed), flush_result::done);
  EXPECT_TRUE(progressed);
  EXPECT_EQ(drain(), framed(R"({"delta":"a"})") + framed("") +
                         framed(R"({"content":"ab"})"));
}

// An HTTP client's bytes go out as they are, in order with any frames; an
// empty piece is nothing to wait for.
TEST_F(OutputQueueTest, RawBytesGoOutWithoutAHeader)
{
  output_queue out;
  ASSERT_TRUE(out.push_raw(text_of("HTTP/1.1 200 OK\r\n\r\n")));
  ASSERT_TRUE(out.push_raw(text_of("")));
  ASSERT_TRUE(out.push_raw(text_of("5\r\nhello\r\n")));
  EXPECT_EQ(out.bytes_waiting(), 19u + 10u);
  bool progressed = false;
  EXPECT_EQ(out.flush(pair_[0], &progressed), flush_result::done);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(drain(), "HTTP/1.1 200 OK\r\n\r\n5\r\nhello\r\n");
}

TEST_F(OutputQueueTest, ReaderGoneFailsTheFlush)
{
  output_queue out;
  ASSERT_TRUE(out.push(text_of("{}")));
  close(pair_[1]);
  pair_[1] = -1;
  bool progressed = true;
  EXPECT_EQ(out.flush(pair_[0], &progressed), flush_result::failed);
  EXPECT_FALSE(progressed);
}

}  // namespace
