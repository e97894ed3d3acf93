// The daemon's own backend: it speaks the framed protocol's form, so a chat
// is relayed as the client wrote it (less the daemon's keys) and its answer
// returned byte for byte. Its counts, for the audit record, read as the
// chat-completions form's.
#pragma once

#include "dialects/dialect.h"

extern const dialect VELTO_BACKEND_DIALECT;
