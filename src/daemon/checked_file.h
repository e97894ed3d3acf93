// Reading a small file the daemon is configured by (its keys, prices and
// limits): opened without blocking on a FIFO and checked with the
// descriptor itself, so a rename cannot slip another file in.
#pragma once

#include <cstddef>

#include "common/byte_buffer.h"

enum class read_outcome { read, missing, refused };

// Reads path whole into *bytes, at most max_bytes: missing when there is no
// such file; refused, with why said (why_size bytes), when it is no regular
// file, with private_only not one only the daemon's user may use (see
// common/file_checks.h), larger, or cannot be read.
read_outcome read_checked_file(const char *path, bool private_only,
                               size_t max_bytes, byte_buffer *bytes, char *why,
                               size_t why_size);
