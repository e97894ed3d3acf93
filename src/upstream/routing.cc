// Not yet built: every parsed request is released and its connection closed.
#include "upstream/routing.h"

#include "conn/connection.h"

void route_request(client_conn *conn, json_object *request)
{
  json_object_put(request);
  close_client(conn);
}
