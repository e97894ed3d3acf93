// Not yet built: no transfer is started; the connection is closed.
#include "upstream/transfer_setup.h"

#include "conn/connection.h"

void start_upstream_transfer(client_conn *conn, const char *)
{
  close_client(conn);
}
