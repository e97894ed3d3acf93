// The daemon's numeric settings: VELTOD_* environment variables read once at
// start-up, before anything is served. After that they are read, not written
// (start-up may still lower max_clients to what the descriptors allow).
#pragma once

#include <cstddef>
#include <string>

// Looks a variable up by name (getenv in the daemon); null when unset.
using env_lookup_fn = const char *(*)(const char *name);

struct daemon_settings {
  // VELTOD_CONNECT_TIMEOUT: seconds to connect to a provider, TCP and TLS.
  long connect_timeout_s = 10;
  // VELTOD_REQUEST_TIMEOUT: seconds for a whole transfer, counted from when
  // it leaves the queue for a provider connection; 0 means no limit.
  long request_timeout_s = 600;
  // VELTOD_CLIENT_TIMEOUT: seconds a client may take to send its whole frame,
  // that a reply may go without any progress in writing, and that a transfer
  // may wait for a provider connection; 0 means no limit.
  long client_timeout_s = 30;
  // VELTOD_MAX_HOST_CONNECTIONS: connections to one provider host at once;
  // more transfers wait for one of them (an HTTP/2 connection carries many).
  long max_host_connections = 64;
  // VELTOD_IDLE_CONNECTIONS: provider connections kept open between
  // requests for the next ones; 0 (unset): VELTOD_MAX_HOST_CONNECTIONS for
  // each row in force at start-up. The engine keeps no more than it may hold
  // open (daemon/descriptor_limit.h).
  long idle_connections = 0;
  // VELTOD_MAX_ANSWER_BYTES: largest decoded provider answer kept.
  size_t max_answer_bytes = 67108864;
  // VELTOD_MAX_HELD_BYTES: answer and reply bytes held for all clients
  // together before the transfers gathering answers wait for room.
  size_t max_held_bytes = 268435456;
  // VELTOD_MAX_CLIENTS: clients served at once; more wait in the backlog.
  int max_clients = 4096;
  // VELTOD_AUDIT_MAX_TEXT: bytes of a record's prompt and of its response
  // kept in the audit record (cut at a character boundary); 0 means no limit.
  size_t audit_max_text = 65536;
  // VELTOD_RETRIES: further attempts after a failure that may pass (a
  // request's "retries" can only lower it); 0 turns retries off.
  int retries = 2;
  // VELTOD_RETRY_MAX_WAIT: seconds; a provider asking for a longer wait
  // before the next attempt ends the retries, and backoff never waits longer.
  long retry_max_wait_s = 30;
  // VELTOD_DRAIN_TIMEOUT: seconds the requests in flight at a stop (SIGTERM,
  // SIGINT) may take to finish before each still open gets the stopping
  // error; 0 ends them at once.
  long drain_timeout_s = 5;
  // VELTOD_RETRY_BUDGET: percent of a row's requests that may be retried,
  // above a small reserve each row has (see reply/retry_budget.h).
  int retry_budget_percent = 20;
  // VELTOD_CIRCUIT_OPEN_AFTER: seconds; a row whose every call has failed
  // this long is sent nothing for a while; 0: never.
  long circuit_open_after_s = 10;
  // VELTOD_CIRCUIT_WAIT: seconds an open circuit sends nothing before a
  // trial call.
  long circuit_wait_s = 30;
  // VELTOD_USAGE_DAYS: days the usage ledger keeps, counting today; 0: no
  // ledger file (the month so far is kept in memory, for the limits).
  long usage_days = 400;
  // VELTOD_AUDIT_FILE: absolute path of the file audit records are appended
  // to, in every mode; null: none. Borrowed from the environment.
  const char *audit_file = nullptr;
  // VELTOD_KEYS_FILE: absolute path of the keys file; null: the default
  // place under the user's configuration folder. Borrowed likewise.
  const char *keys_file = nullptr;
  // VELTOD_CORE_DUMPS: "on" leaves a crashing daemon's core dump to the
  // process's own limits, for debugging; off, the daemon makes none and
  // other processes of its user cannot read its memory, which holds keys,
  // prompts and answers.
  bool core_dumps = false;
  // VELTOD_PRICES_FILE: absolute path of the price table shipped with the
  // daemon; null: the installed one (see daemon/spend_files.h).
  const char *prices_file = nullptr;
  // VELTOD_PROVIDERS_FILE: absolute path of the providers file, which adds
  // the user's own rows; null: the default place beside the keys file.
  // Borrowed likewise.
  const char *providers_file = nullptr;
  // VELTOD_CACHE: "on" answers every chat of temperature 0 from the answer
  // cache when it can (a request's own "cache" still wins); off, only the
  // chats that ask for it use the cache.
  bool caches_fixed_chats = false;
  // VELTOD_CACHE_BYTES: what the answer cache keeps at most, in bytes (the
  // least recently used answer goes first); 0: no answer is kept.
  size_t cache_bytes = size_t{64} << 20;
  // VELTOD_CACHE_TTL: seconds an answer is kept.
  long cache_ttl_s = 3600;
};

// The process-wide instance: defaults until read_daemon_settings runs.
extern daemon_settings settings;

// Reads every setting above through lookup into settings; an unset variable
// means the default. Numbers are decimal digits only, within the setting's
// range; a path is absolute, without control characters; a switch is "on"
// or "off". On an invalid value
// returns false, names the variable and value through bad_name/bad_value
// (borrowed) and leaves settings unchanged.
[[nodiscard]] bool read_daemon_settings(env_lookup_fn lookup,
                                        const char **bad_name,
                                        const char **bad_value);

// True when name is one of the settings read here.
bool is_daemon_setting(const char *name);

// What the setting name allows, in words for an error message ("0 to 10",
// "an absolute path without control characters"); empty when name is none
// of the settings read here.
std::string daemon_setting_allowed(const char *name);
