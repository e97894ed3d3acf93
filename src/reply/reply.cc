// Not yet built: a finished transfer closes its connection.
#include "reply/reply.h"

#include "conn/connection.h"

void finish_transfer(client_conn *conn, CURLcode) { close_client(conn); }
