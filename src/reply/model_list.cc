// Not yet built: model lists answered from the built-in list close the
// connection.
#include "reply/model_list.h"

#include "conn/connection.h"

void send_builtin_model_list(client_conn *conn) { close_client(conn); }
