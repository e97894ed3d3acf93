// Not yet built: model lists close the connection.
#include "reply/model_list.h"

#include "conn/connection.h"

void send_builtin_model_list(client_conn *conn) { close_client(conn); }

void send_provider_model_list(client_conn *conn) { close_client(conn); }
