// Sizes and limits shared by several subsystems.
#pragma once

#include <cstddef>
#include <cstdint>

// Size of conn_table, transfer_socket_table and the event batch; descriptors
// at or above it are never tracked.
inline constexpr int FD_TABLE_SIZE = 1024;

// Largest request payload a client may announce (exactly 10 MiB).
inline constexpr uint32_t MAX_REQUEST_BYTES = 10485760;

// First allocation of a response_buffer; it doubles from there.
inline constexpr size_t RESPONSE_INITIAL_CAPACITY = 4096;

// Value of "max_tokens" in an Anthropic body when the client gives none.
inline constexpr int DEFAULT_MAX_TOKENS = 4096;

// Cut length (terminator included) of "Provider error: " / "Provider Error: "
// reply texts.
inline constexpr size_t REPLY_TEXT_MAX = 1024;
