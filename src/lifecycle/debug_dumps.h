// What the -d debug lines show of a client's request, of what goes to the
// provider and of what comes back. Each writes nothing without -d; none
// shows the client's token (see request/debug_dump.h).
#pragma once

#include <curl/curl.h>
#include <json-c/json.h>

#include "common/owned.h"
#include "request/request_plan.h"

// The request a client sent, parsed, with its token masked.
void dump_incoming_request(int fd, json_object *request);

// Why a request was refused, where the refusal has its own line.
void report_refusal(refusal why, json_object *request);

// The request about to go to url (body null: a GET), token masked.
void dump_outgoing_request(int fd, const char *url, const char *body);

// A finished transfer: the failure (non-null) with libcurl's code, or the
// provider's answer body of body_len bytes (null: none arrived), with every
// copy of token (the request's credential, or none) masked: a provider may
// echo it back.
void dump_provider_answer(int fd, const char *provider, CURLcode result,
                          const char *failure, const char *body,
                          size_t body_len, const sized_text &token);

// A model list answered from the row's built-in list.
void dump_builtin_list(int fd, json_object *list);
