// The -d dumps of a client's exchange. Each checks debug_mode first, so a
// daemon without -d never builds the texts.
#include "lifecycle/debug_dumps.h"

#include "common/heap_text.h"
#include "common/owned.h"
#include "common/report.h"
#include "common/secret_mask.h"
#include "common/state.h"
#include "common/utf8.h"
#include "request/debug_dump.h"

void dump_incoming_request(int fd, json_object *request)
{
  if (!debug_mode) return;
  // Out of memory, the line still marks the request, without its text.
  const owned_text text(masked_json_text(request, JSON_C_TO_STRING_PRETTY));
  debug_log("[DEBUG INCOMING JSON from client fd=%d]:\n%s\n\n", fd,
            text != nullptr ? text.get() : "");
}

void report_refusal(refusal why, json_object *request)
{
  switch (why) {
    case refusal::unknown_provider: {
      const char *name = nullptr;
      requested_row(request, &name);
      debug_log("[ERR] Unknown provider: '%s'\n", name);
      return;
    }
    case refusal::invalid_token:
      debug_log("[ERR] Invalid token\n");
      return;
    case refusal::none:
    case refusal::not_an_object:
    case refusal::out_of_memory:
      return;
  }
}

void dump_outgoing_request(int fd, const char *url, const char *body)
{
  if (!debug_mode) return;
  const char *shown = "(GET request)";
  owned_text masked;
  if (body != nullptr) {
    // A relayed command carries the client's token: it is never shown. Out
    // of memory, the line still marks the request, without its body.
    masked.reset(masked_body_text(body));
    shown = masked != nullptr ? masked.get() : "";
  }
  debug_log("[DEBUG OUTGOING REQUEST to %s for fd=%d]:\n%s\n\n", url, fd,
            shown);
}

void dump_provider_answer(int fd, const char *provider, CURLcode result,
                          const char *failure, const char *body,
                          size_t body_len, const sized_text &token)
{
  if (!debug_mode) return;
  if (failure != nullptr) {
    debug_log("[ERR] Curl: %s (curl code %d)\n", failure,
              static_cast<int>(result));
    return;
  }
  // Masked in a copy: the answer itself goes back to the client that sent
  // the token. Out of memory, the line still marks the answer, without it.
  // The copy is valid UTF-8, as every line the daemon writes.
  sized_text shown;
  if (body != nullptr) {
    shown = utf8_repaired(body, body_len);
    if (shown && token)
      mask_secret(shown.text.get(), &shown.len, token.data(), token.len);
  }
  debug_log("[DEBUG PROVIDER RESPONSE for fd=%d (%s)]:\n%s\n\n", fd, provider,
            shown ? shown.data() : "");
}

void dump_builtin_list(int fd, json_object *list)
{
  if (!debug_mode) return;
  const char *pretty =
      json_object_to_json_string_ext(list, JSON_C_TO_STRING_PRETTY);
  debug_log("[DEBUG OUTGOING HARDCODED MODEL LIST for fd=%d]:\n%s\n\n", fd,
            pretty != nullptr ? pretty : "");
}
