// Writing a request's records. Borrows the client's record; the audit sink
// and the usage ledger own what they are given.
#include "lifecycle/audit_records.h"

#include <http_parser.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>

#include "common/heap_text.h"
#include "common/secret_mask.h"
#include "common/settings.h"
#include "common/wall_clock.h"
#include "lifecycle/audit_sink.h"
#include "lifecycle/daemon_tables.h"
#include "lifecycle/peer.h"
#include "lifecycle/usage_ledger.h"
#include "reply/audit.h"

namespace {

// Which record is written: the request's, or a failed attempt's.
enum class record_kind : unsigned char { request, attempt };

// What a record says beside the request's own facts.
struct record_terms {
  record_kind kind = record_kind::request;
  const char *response = nullptr;
  long status = 0;
  json_object *usage = nullptr;
  const char *outcome_word = nullptr;
  const char *limit = nullptr;  // the limit that refused the request
};

}  // namespace

// The model a chat's line in the ledger names: the one the request (or its
// fallback) named, else its row's default.
static const char *ledger_model(const client *c)
{
  const char *model = c->plan.audit_model.get();
  return model != nullptr && model[0] != '\0' ? model
                                              : c->plan.row->default_model;
}

void record_request_usage(client *c, long status, json_object *usage,
                          request_end end)
{
  limit_request_ended(&c->limit_hold);
  if (!c->records_usage) return;
  c->records_usage = false;
  const char *model = ledger_model(c);
  record_usage(
      c->exe.get(), c->plan.row->name, model,
      request_counts(usage, c->plan.row, model, daemon_prices, end, status));
}

static void write_record(client *c, const record_terms &terms)
{
  const bool is_attempt = terms.kind == record_kind::attempt;
  // A failed attempt that another follows is no request of its own.
  if (!is_attempt)
    record_request_usage(c, terms.status, terms.usage,
                         terms.limit != nullptr ? request_end::limited
                         : c->cached.is_hit     ? request_end::cache_hit
                         : terms.status == 0 || c->is_cut_by_stop
                             ? request_end::failed
                             : request_end::answered);
  if (!c->writes_audit_record) return;
  // One record per request, whichever way it ends; an attempt's leaves the
  // request's to come.
  if (!is_attempt) c->writes_audit_record = false;
  timeval now{};
  char timestamp[32];
  const bool has_time =
      wall_clock_now(&now) == 0 && format_audit_timestamp(now, timestamp);
  // A provider answer may echo the credential back; no record shows it.
  // Out of memory, the record goes without the response.
  const char *response = terms.response;
  owned_text masked;
  if (response != nullptr && c->plan.token) {
    size_t len = strlen(response);
    masked.reset(copy_to_heap(response, len));
    if (masked != nullptr)
      mask_secret(masked.get(), &len, c->plan.token.data(), c->plan.token.len);
    response = masked.get();
  }
  audit_fields fields = {
      .timestamp = has_time ? timestamp : nullptr,
      .request_id = c->request_id[0] != '\0' ? c->request_id : nullptr,
      .user = login_name(c->uid),
      .provider = c->plan.row->name,
      .model = c->plan.audit_model.get(),
      .prompt = c->plan.audit_prompt.get(),
      .response = response,
      .status_code = static_cast<int>(terms.status),
      .latency_ms = monotonic_ms() -
                    (is_attempt ? c->attempts.started_ms : c->started_ms),
      .usage = terms.usage,
      .max_text = settings.audit_max_text,
      .outcome = terms.outcome_word != nullptr ? terms.outcome_word
                 : c->is_cut_by_stop           ? "stopped"
                                               : nullptr,
      .limit = terms.limit,
      .queue_ms = c->hook.on_done != nullptr ? transfer_queue_ms(c->hook) : -1,
      .pid = c->pid,
      .exe = c->exe.get(),
      // A request answered at its first attempt keeps the record it had.
      .attempt =
          is_attempt || c->attempts.attempt > 1 ? c->attempts.attempt : 0,
  };
  // An HTTP request says so, with its method and path (never its query,
  // where some APIs carry a key).
  char path[HTTP_MAX_TARGET_BYTES + 1];
  if (c->http != nullptr) {
    const byte_buffer &target = c->http->reader.request.target;
    snprintf(path, sizeof path, "%.*s",
             static_cast<int>(strcspn(target.text(), "?#")), target.text());
    fields.door = "http";
    fields.method = http_method_str(
        static_cast<http_method>(c->http->reader.request.method));
    fields.path = path;
  }
  const sized_text line = build_audit_line(fields);
  if (line) write_audit_line(line.data(), line.len);
}

void write_audit_record(client *c, const char *response, long status,
                        json_object *usage, const char *outcome_word)
{
  write_record(c, {.kind = record_kind::request,
                   .response = response,
                   .status = status,
                   .usage = usage,
                   .outcome_word = outcome_word});
}

void write_attempt_record(client *c, const char *response, long status)
{
  write_record(c, {.kind = record_kind::attempt,
                   .response = response,
                   .status = status,
                   .outcome_word = "retried"});
}

void write_limited_record(client *c, const char *response, const char *limit)
{
  write_record(c, {.kind = record_kind::request,
                   .response = response,
                   .outcome_word = "limited",
                   .limit = limit});
}

void write_abandoned_record(client *c)
{
  long status = 0;
  curl_easy_getinfo(c->easy.get(), CURLINFO_RESPONSE_CODE, &status);
  write_record(c, {.kind = record_kind::request,
                   .response = c->stream.reader.assembly.text.text(),
                   .status = status,
                   .outcome_word = "abandoned"});
}
