// The client's one reply to a request, with what its audit record needs.
// Every builder in this layer fills one; the lifecycle sends its payload and
// records the rest. A fact the reply or its record gains later is one more
// member here.
#pragma once

#include "common/owned.h"

struct client_reply {
  sized_text payload;         // the reply frame's payload
  sized_text audit_response;  // the record's "response"; none: the payload
  json_ptr usage;             // a chat answer's token counts, or null
  // The reply is a chat answer read in its row's form, from the row asked,
  // with a 2xx status: no error of any kind, so a hit may repeat it.
  bool is_whole_answer = false;
};
