// Request frames read from a real socket however their bytes arrive, the
// sender's credentials with the first of them, and the room all unfinished
// frames may hold together.
#include "lifecycle/frame_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

// For the failure messages.
static void PrintTo(frame_read result, std::ostream *out)
{
  static constexpr const char *NAMES[] = {"complete", "waiting", "first_bytes",
                                          "ended",    "refused", "http"};
  *out << NAMES[static_cast<int>(result)];
}

namespace {

std::string header_of(uint32_t n)
{
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
          static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::string framed(const std::string &payload)
{
  return header_of(static_cast<uint32_t>(payload.size())) + payload;
}

// One client's connection: the daemon's non-blocking end, read into a
// frame, and the client's end, written to.
class connection {
 public:
  connection()
  {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends_), 0);
    EXPECT_EQ(fcntl(ends_[0], F_SETFL, O_NONBLOCK), 0);
  }
  ~connection()
  {
    close(ends_[0]);
    close(ends_[1]);
  }
  connection(const connection &) = delete;
  connection &operator=(const connection &) = delete;

  int daemon_end() const { return ends_[0]; }
  void send(const std::string &bytes)
  {
    ASSERT_EQ(write(ends_[1], bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  void end_input() { shutdown(ends_[1], SHUT_WR); }

  // What reading gives now; the sender is asked for with the first bytes,
  // as a client's first read does.
  frame_read read(frame_reader *reader, input_budget *budget)
  {
    for (;;) {
      const frame_read got =
          read_frame(reader, ends_[0], budget, &early, !knows_sender_);
      if (got != frame_read::first_bytes) return got;
      knows_sender_ = true;
    }
  }

  early_bytes early;

 private:
  int ends_[2] = {-1, -1};
  bool knows_sender_ = false;
};

TEST(FrameReaderTest, FramesHoweverTheirBytesArrive)
{
  const std::string large(100000, 'a');  // past the early bytes and a read
  struct read_case {
    const char *name;
    std::vector<std::string> writes;  // each followed by a read
    bool ends_input;                  // the writer closes before the one read
    std::vector<frame_read> results;
    std::string payload;
    bool saw_more;
  };
  const read_case cases[] = {
      {"WholeInOneWrite",
       {framed("hello")},
       false,
       {frame_read::complete},
       "hello",
       false},
      {"HeaderInPieces",
       {header_of(5).substr(0, 2), header_of(5).substr(2) + "he", "llo"},
       false,
       {frame_read::waiting, frame_read::waiting, frame_read::complete},
       "hello",
       false},
      {"LargeInOneWrite",
       {framed(large)},
       false,
       {frame_read::complete},
       large,
       false},
      {"ByteAfterASmallFrame",
       {framed("hi") + "x"},
       false,
       {frame_read::complete},
       "hi",
       true},
      {"ByteAfterALargeFrame",
       {framed(large) + "x"},
       false,
       {frame_read::complete},
       large,
       true},
      {"EmptyPayload",
       {header_of(0)},
       false,
       {frame_read::complete},
       "",
       false},
      {"EndOfFileInsideThePayload",
       {header_of(10) + "abc"},
       true,
       {frame_read::ended},
       "abc",
       false},
      {"LengthPastTheLimit",
       {header_of(MAX_REQUEST_BYTES + 1) + "{}"},
       false,
       {frame_read::refused},
       "",
       false},
      {"HttpRequestLine",
       {"POST /v1/chat/completions HTTP/1.1\r\n"},
       false,
       {frame_read::http},
       "",
       false},
  };
  for (const read_case &c : cases) {
    SCOPED_TRACE(c.name);
    connection client;
    input_budget budget;
    frame_reader reader;
    std::vector<frame_read> got;
    for (const std::string &bytes : c.writes) {
      client.send(bytes);
      if (!c.ends_input) got.push_back(client.read(&reader, &budget));
    }
    if (c.ends_input) {
      client.end_input();
      got.push_back(client.read(&reader, &budget));
    }
    EXPECT_EQ(got, c.results);
    EXPECT_EQ(std::string(reader.payload.text(), reader.payload.size()),
              c.payload);
    EXPECT_EQ(reader.saw_more, c.saw_more);
    EXPECT_EQ(budget.held, reader.payload.capacity());
    if (c.results.back() == frame_read::http) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(reader.header), 4),
                "POST");
      EXPECT_EQ(std::string(client.early.bytes, client.early.len),
                " /v1/chat/completions HTTP/1.1\r\n");
    }
    forget_frame(&reader, &budget);
    EXPECT_EQ(budget.held, 0U);
  }
}

TEST(FrameReaderTest, SenderComesWithTheFirstBytes)
{
  connection client;
  const int pass_credentials = 1;
  ASSERT_EQ(setsockopt(client.daemon_end(), SOL_SOCKET, SO_PASSCRED,
                       &pass_credentials, sizeof pass_credentials),
            0);
  client.send(framed("{}"));
  input_budget budget;
  frame_reader reader;
  ASSERT_EQ(
      read_frame(&reader, client.daemon_end(), &budget, &client.early, true),
      frame_read::first_bytes);
  ASSERT_TRUE(client.early.has_sender);
  EXPECT_EQ(client.early.sender.uid, getuid());
  EXPECT_EQ(client.early.sender.pid, getpid());
  EXPECT_EQ(
      read_frame(&reader, client.daemon_end(), &budget, &client.early, false),
      frame_read::complete);
  EXPECT_EQ(std::string(reader.payload.text()), "{}");
  forget_frame(&reader, &budget);
}

// A frame whose room would take all unfinished frames past the cap is
// refused; the room comes back as frames are let go, and the next frame is
// read whole.
TEST(FrameReaderTest, RoomPastTheBudgetIsRefused)
{
  input_budget budget;
  connection first_client;
  frame_reader first;
  first_client.send(header_of(1 << 20) + std::string(100000, 'a'));
  ASSERT_EQ(first_client.read(&first, &budget), frame_read::waiting);
  ASSERT_GT(budget.held, 100000U);
  // Room for what the first holds, and less than any payload's first room.
  budget.cap = budget.held + 10000;

  connection second_client;
  frame_reader second;
  second_client.send(header_of(1 << 20) + std::string(20000, 'b'));
  EXPECT_EQ(second_client.read(&second, &budget), frame_read::refused);
  forget_frame(&second, &budget);
  forget_frame(&first, &budget);
  EXPECT_EQ(budget.held, 0U);

  connection third_client;
  frame_reader third;
  third_client.send(framed(std::string(20000, 'c')));
  EXPECT_EQ(third_client.read(&third, &budget), frame_read::complete);
  EXPECT_EQ(third.payload.size(), 20000U);
  forget_frame(&third, &budget);
}

}  // namespace
