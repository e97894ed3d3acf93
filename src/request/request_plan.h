// Request interpretation: what the daemon will do for one parsed request,
// decided from the request alone. Pure: no sockets, no clocks, no records.
#pragma once

#include <json-c/json.h>

#include <cstddef>

#include "cache/cache_choice.h"
#include "common/outcome.h"
#include "common/owned.h"
#include "common/request_error.h"
#include "providers/provider_entry.h"
#include "request/attempt_options.h"

enum class request_class : unsigned char {
  model_list,       // a provider's models, or the built-in list
  relay_command,    // "command": the request relayed as it stands
  backend_chat,     // a chat with the velto backend, relayed
  translated_chat,  // a chat rewritten into the provider's dialect
};

// Why a request is refused; the connection then ends without a reply.
enum class refusal : unsigned char {
  none,
  not_an_object,
  unknown_provider,
  invalid_token,
  out_of_memory,
};

struct request_plan {
  const provider_entry *row = nullptr;
  request_class kind = request_class::backend_chat;
  sized_text token;          // the credential, or none
  sized_text body;           // the upstream body; none for a GET
  owned_text url;            // null: answered from the built-in list
  bool is_streamed = false;  // a translated chat that asked for a stream
  // A chat's model as the client named it (the row's default when it named
  // none), for the usage ledger and the audit record, and only with
  // with_audit the joined prompt (may be none).
  owned_text audit_model;
  owned_text audit_prompt;
  // A chat's or model list's own retry limit, and a chat's fallback rows.
  attempt_options attempts;
  // A translated chat that cannot be put into its row's form, or a request
  // whose attempt options are malformed: the client is answered at once
  // with this text and nothing is sent. Empty otherwise.
  request_error translation_refused;
  // A chat's "cache" (the answer cache, see cache/cache_choice.h), and
  // whether its "temperature" is 0.
  cache_ask cache = cache_ask::unsaid;
  bool has_zero_temperature = false;

  bool is_refused_translation() const
  {
    return translation_refused.text[0] != '\0';
  }
};

// Chats and model lists may be tried again; a relayed command goes once, as
// the daemon cannot tell what repeating it would do.
inline bool is_retried(request_class kind)
{
  return kind != request_class::relay_command;
}

// Chats, to the backend or translated, are audited; model lists and relayed
// commands never are.
inline bool is_audited(request_class kind)
{
  return kind == request_class::backend_chat ||
         kind == request_class::translated_chat;
}

// True when request is an info request: its "info" member is the JSON true.
// It is answered by the daemon itself, whatever else the request holds.
bool asks_for_info(json_object *request);

// Interprets request into *plan. Returns refusal::none when the plan is
// ready. A backend chat loses its "token" member from request.
refusal plan_request(json_object *request, bool with_audit, request_plan *plan);

// The row a request names: "provider" when it is a string (compared whole,
// embedded NULs included), else the velto backend. Null for an unknown name;
// *name (borrowed from request) is the name looked up.
const provider_entry *requested_row(json_object *request, const char **name);

// True when a non-empty credential may go into a header line: no control
// character (NUL, CR and LF included) among its len bytes.
bool is_header_safe_token(const char *token, size_t len);

// The class the request's keys select, tested in this order: a true
// "list_models", "command" present, the velto backend, anything else.
request_class classify_request(bool is_list_models, bool is_command,
                               const provider_entry *row);

// Truth value of "list_models" (json_object_get_boolean rules); null is false.
bool list_models_truth(json_object *value);

// The endpoint a request of class kind for row goes to, or null for a model
// list answered from the built-in list. (The plan's URL adds a paged list's
// page size to it.)
const char *choose_upstream_url(const provider_entry *row, request_class kind);

// The upstream body for the request (malloc'd) into *body: ok, declined
// when there is none (a model list without "command", or a translated chat
// that cannot be put into the row's form: *refused says why), or
// out_of_memory. Removes "token" from request for a backend chat.
[[nodiscard]] outcome build_upstream_body(json_object *request,
                                          const provider_entry *row,
                                          request_class kind, sized_text *body,
                                          request_error *refused);
