// The velto backend's table entry.
#include "dialects/velto_backend/velto_backend.h"

#include "common/body_text.h"
#include "dialects/openai_chat/openai_chat.h"
#include "providers/providers.h"

// The request as it stands: the credential goes in a header line, never in
// the body, and the attempts' and the cache's keys are the daemon's own.
static outcome relayed_body(json_object *chat, const provider_entry * /*row*/,
                            sized_text *body, request_error * /*error*/)
{
  json_object_object_del(chat, "token");
  json_object_object_del(chat, "retries");
  json_object_object_del(chat, "fallback");
  json_object_object_del(chat, "cache");
  return write_body_text(chat, body);
}

const dialect VELTO_BACKEND_DIALECT = {
    .relays_chats = true,
    .command_url = velto_command_url,
    .write_request = relayed_body,
    .read_usage = openai_chat_read_usage,
    .read_answer = openai_chat_read_answer,
    .scan_answer = openai_chat_scan_answer,
    .events = &OPENAI_CHAT_EVENTS,
};
