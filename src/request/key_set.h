// The provider keys the daemon holds for its rows, as an SSH agent holds SSH
// keys: read from the keys file (lines "ROW=VALUE") and from a service
// manager's credentials directory, so that no client need carry them. This
// file is the pure part: the text of a keys file becomes a key_set, and a
// request plan without a credential of its own takes its row's key.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/owned.h"
#include "providers/provider_entry.h"
#include "providers/providers.h"
#include "request/request_plan.h"

// Where a row's key was read from.
enum class key_origin : uint8_t {
  none,
  keys_file,
  credentials,  // $CREDENTIALS_DIRECTORY/<row>, which wins over the file
};

// One key per row, indexed by the row's slot; a key is its row's only
// while the slot's generation is the one it was read for (a slot a removed
// row let go may hold another name by now).
struct key_set {
  owned_text keys[ROW_SLOTS];
  key_origin origin[ROW_SLOTS] = {};
  uint32_t generation[ROW_SLOTS] = {};
};

// Largest keys file or credential file read.
inline constexpr size_t MAX_KEYS_FILE_BYTES = 65536;

// Why a keys file's text was refused: the 1-based line and the reason.
struct keys_text_error {
  int line = 0;
  const char *why = nullptr;  // static text
};

// Parses the text of a keys file (len bytes, may hold NULs) into *keys,
// marking each key key_origin::keys_file. Lines are "ROW=VALUE", with
// blanks around ROW and VALUE ignored; blank lines and lines starting with
// '#' are skipped; a final line may lack its newline, and a CR before a
// newline is ignored. ROW must name a row in force, once; VALUE must
// be non-empty and fit in a header line. On a refused text returns false,
// fills *error and leaves *keys as it was (memory running out is refused
// too, with its own reason).
[[nodiscard]] bool parse_keys_text(const char *text, size_t len, key_set *keys,
                                   keys_text_error *error);

// The content of a credential file as a key: one trailing newline (CRLF
// included) dropped. Malloc'd, or null when it is empty, unfit for a header
// line, or memory runs out (*out_of_memory tells the last apart).
[[nodiscard]] char *credential_text_key(const char *text, size_t len,
                                        bool *out_of_memory);

// Takes key (malloc'd) as row's, from origin.
void set_row_key(key_set *keys, const provider_entry *row, owned_text key,
                 key_origin origin);

// Where row's key in keys came from (none: it has none).
key_origin key_origin_of(const key_set &keys, const provider_entry *row);

// The key keys holds for row, or null.
const char *key_for_row(const key_set &keys, const provider_entry *row);

// True when a request of class kind to row may be sent with the daemon's
// key: translated chats, model lists, and the backend's chats and relayed
// commands. A command relayed to another row carries what its client gave.
bool takes_daemon_key(request_class kind, const provider_entry *row);

// A plan without a credential of its own gets its row's key from keys, when
// its class takes one; *used_key tells whether it did. False only when the
// copy cannot be made (the plan then stays without a credential).
[[nodiscard]] bool attach_daemon_key(const key_set &keys, request_plan *plan,
                                     bool *used_key);
