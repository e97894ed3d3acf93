// The strict reading of a request payload.
#include "protocol/frame.h"

#include "common/json_reader.h"

json_ptr parse_request_payload(const char *payload, size_t len,
                               const char **why)
{
  json_ptr request;
  if (read_json(payload, len, &request, why) == outcome::ok &&
      request == nullptr)
    *why = "the literal null is no request";
  return request;
}
