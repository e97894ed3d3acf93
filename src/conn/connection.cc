// Not yet built.
#include "conn/connection.h"

void accept_client(int) {}

void close_client(client_conn *) {}
