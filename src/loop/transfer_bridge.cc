// Not yet built: the engine's callbacks do nothing yet.
#include "loop/transfer_bridge.h"

int on_transfer_socket(CURL *, curl_socket_t, int, void *, void *) noexcept
{
  return 0;
}

int on_transfer_timer(CURLM *, long, void *) noexcept { return 0; }

void check_transfers() {}
