#include <gtest/gtest.h>

#include "protocol/frame.h"
#include "wire/frames.h"

namespace {

struct length_case {
  const char *name;
  unsigned char header[4];
  uint32_t length;
};

const length_case length_cases[] = {
    {"Zero", {0x00, 0x00, 0x00, 0x00}, 0},
    {"LowByteOnly", {0x00, 0x00, 0x00, 0x2a}, 42},
    // Catches a decode through signed char or int.
    {"HighBitSet", {0x80, 0x00, 0x00, 0x00}, 0x80000000u},
    {"EveryByteHigh", {0xff, 0xfe, 0xfd, 0xfc}, 0xfffefdfcu},
    {"ExactlyTheLimit", {0x00, 0xa0, 0x00, 0x00}, MAX_REQUEST_BYTES},
    {"OneOverTheLimit", {0x00, 0xa0, 0x00, 0x01}, MAX_REQUEST_BYTES + 1},
    {"ByteOrder", {0x01, 0x02, 0x03, 0x04}, 0x01020304u},
};

TEST(FrameLengthTest, DecodesAndEncodesBigEndian)
{
  for (const length_case &c : length_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_frame_length(c.header), c.length);
    unsigned char encoded[4] = {};
    encode_frame_length(c.length, encoded);
    EXPECT_EQ(0, memcmp(encoded, c.header, 4));
  }
}

// The client library and the daemon's code link into one program and write
// the same header.
TEST(FrameLengthTest, ClientFramesCarryTheCodecsHeader)
{
  const std::string frame = encode_request_frame("{\"a\":1}");
  ASSERT_EQ(frame.size(), FRAME_HEADER_SIZE + 7);
  EXPECT_EQ(decode_frame_length(
                reinterpret_cast<const unsigned char *>(frame.data())),
            7u);
  EXPECT_EQ(encode_frame_header(0x01020304u), std::string("\x01\x02\x03\x04"));
}

}  // namespace
