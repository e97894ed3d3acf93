// The reply to a translated chat, built from the provider's answer in one
// parse: the client's payload, the audit record's "response" and usage.
#pragma once

#include <json-c/json.h>

#include <cstddef>

#include "common/outcome.h"
#include "providers/provider_entry.h"
#include "reply/answering_row.h"
#include "reply/client_reply.h"
#include "reply/provider_answer.h"

// Fills reply for the answer the row's provider sent with status (0:
// unknown), its answer_len bytes at answer (not NUL-terminated; may be
// empty), the wait in seconds its headers asked for (NO_RETRY_HINT: none)
// and, when another row answered in place of the one asked, that row:
// - payload: {"content":…} in plain form, followed, when the answer has
//   them, by "tool_calls", "function_call" (the legacy single call, as the
//   provider sent it), "refusal" and "finish_reason" in that order;
//   after an answer whose status is not a success, "status" and (when the
//   provider asked for a wait) "retry_after"; last, for answered_by,
//   "provider" and "model";
// - audit_response: the reply's text ("content");
// - usage: {"token_in":…, "token_out":…[, "token_cached":…]}, or null.
// ok, or out_of_memory (payload and audit_response are then none).
[[nodiscard]] outcome build_chat_reply(
    const provider_entry *row, long status, const char *answer,
    size_t answer_len, client_reply *reply, double retry_after = NO_RETRY_HINT,
    const answering_row *answered_by = nullptr);

// The same from an answer already parsed (borrowed; null: the bytes are not
// JSON). body is the answer's bytes, for a reply that shows them; null when
// the answer was made here (then its JSON text stands in for them).
[[nodiscard]] outcome build_chat_reply_from(
    const provider_entry *row, long status, json_object *answer,
    const char *body, size_t body_len, client_reply *reply,
    double retry_after = NO_RETRY_HINT,
    const answering_row *answered_by = nullptr);
