// Reads a finished transfer's response headers with libcurl's header API
// and hands them to the pure retry-hint reader, against the wall clock.
#include "lifecycle/answer_headers.h"

#include "common/wall_clock.h"
#include "reply/retry_hint.h"

bool answer_retry_after(CURL *easy, double *seconds)
{
  timeval now{};
  if (wall_clock_now(&now) != 0) return false;
  const epoch_seconds now_s =
      static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1e6;
  retry_hint hint;
  // The headers of the last request only (-1): after a redirect, those of
  // the answer that was read. Each header is valid until the next call.
  curl_header *header = nullptr;
  while ((header = curl_easy_nextheader(easy, CURLH_HEADER, -1, header)) !=
         nullptr)
    note_retry_header(&hint, header->name, header->value, now_s);
  return retry_hint_seconds(hint, seconds);
}
