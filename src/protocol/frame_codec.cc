// The frame header's byte order, through the C library's conversions.
#include "protocol/frame_codec.h"

#include <endian.h>

#include <cstring>

uint32_t decode_frame_length(const unsigned char header[FRAME_HEADER_SIZE])
{
  uint32_t big_endian = 0;
  memcpy(&big_endian, header, sizeof big_endian);
  return be32toh(big_endian);
}

void encode_frame_length(uint32_t length,
                         unsigned char header[FRAME_HEADER_SIZE])
{
  const uint32_t big_endian = htobe32(length);
  memcpy(header, &big_endian, sizeof big_endian);
}
