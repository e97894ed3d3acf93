// What a finished transfer's response headers tell the reply: the wait the
// provider asks for before a retry. Read through libcurl's header API after
// the transfer, so no header callback runs during it.
#pragma once

#include <curl/curl.h>

// The wait, in seconds, that the headers of the last response easy received
// ask for (see retry_hint.h); false when they ask for none. The handle must
// not yet be back in the pool.
bool answer_retry_after(CURL *easy, double *seconds);
