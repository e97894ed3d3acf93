// The wire protocol's frame header: a 4-byte big-endian payload length. One
// codec for every side of the socket (daemon, client library, command-line
// client, benchmark), so that no two of them can read a header differently.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t FRAME_HEADER_SIZE = 4;

// Largest request payload a client may announce (exactly 10 MiB).
inline constexpr uint32_t MAX_REQUEST_BYTES = 10485760;

uint32_t decode_frame_length(const unsigned char header[FRAME_HEADER_SIZE]);
void encode_frame_length(uint32_t length,
                         unsigned char header[FRAME_HEADER_SIZE]);
