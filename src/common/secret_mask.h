// Secrets hidden wherever the daemon shows text: a credential a provider
// echoes back goes to no client that does not own it, into no audit record
// and no debug dump. The one rule for all of them: every occurrence of the
// secret, as bytes or as the decoded text of a JSON string, becomes
// SECRET_MASK.
#pragma once

#include <cstddef>

#include "common/byte_buffer.h"

// What a secret is replaced with: reveals nothing, not even its length.
inline constexpr const char *SECRET_MASK = "***";

// Secrets shorter than this are not searched for: so short a text turns up
// in any answer by chance, and masking it would garble the answer without
// hiding anything (real provider keys are far longer).
inline constexpr size_t MIN_MASKED_SECRET_LEN = 8;

// Replaces, in place, every occurrence of secret (secret_len bytes) among the
// *len bytes of text with SECRET_MASK: as the bytes themselves, and inside
// each JSON string (a text between double quotes) once its escapes are
// decoded, so a secret written "\u0073k-…" or "sk\/…" is found too. Bytes
// outside a masked occurrence stay as they were. Keeps text NUL-terminated
// when it was; *len never grows. A secret shorter than
// MIN_MASKED_SECRET_LEN changes nothing. Needs no memory.
void mask_secret(char *text, size_t *len, const char *secret,
                 size_t secret_len);

// The same for a text that goes out in pieces (a stream's deltas): a secret
// split over two pieces is masked too, because the tail of a piece that
// could begin the secret is held back until the next piece shows whether
// it does. The pieces are decoded text, matched as bytes.
struct piecewise_mask {
  const char *secret = nullptr;  // borrowed; null: pieces pass unchanged
  size_t secret_len = 0;
  byte_buffer held;  // the tail that may begin the secret
};

// Called with each text that may go out (borrowed for the call; never
// empty); false stops, and is passed on.
using masked_piece_handler = bool (*)(void *user, const char *text, size_t len);

// Takes the next piece: what of the held tail and the piece can go now goes
// to on_text, masked; a tail that could begin the secret is held. False when
// memory runs out or on_text returns false.
[[nodiscard]] bool mask_piece(piecewise_mask *mask, const char *piece,
                              size_t len, masked_piece_handler on_text,
                              void *user);

// The text has ended: the held tail, which can begin no secret now, goes to
// on_text as it stands. False when on_text returns false.
[[nodiscard]] bool flush_masked_pieces(piecewise_mask *mask,
                                       masked_piece_handler on_text,
                                       void *user);
