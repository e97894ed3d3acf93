// Not yet built: model lists from a provider's answer close the connection.
#include "reply/model_list.h"

#include "conn/connection.h"

void send_provider_model_list(client_conn *conn) { close_client(conn); }

bool build_model_list_reply(const char *, const char *, std::string *)
{
  return false;
}
