// The entry point: options, start-up in a fixed order, the serving loop and
// the orderly shutdown. Owns the process-wide descriptors and libcurl handles
// of common/state.h; every start-up failure releases what already exists, in
// a fixed order, and ends with status 1.
#include "daemon/startup.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/report.h"
#include "common/settings.h"
#include "common/state.h"
#include "daemon/core_dumps.h"
#include "daemon/daemonize.h"
#include "daemon/descriptor_limit.h"
#include "daemon/keys_file.h"
#include "daemon/listening_socket.h"
#include "daemon/options.h"
#include "daemon/providers_file.h"
#include "daemon/spend_files.h"
#include "http/door_settings.h"
#include "lifecycle/audit_sink.h"
#include "lifecycle/connection.h"
#include "lifecycle/idle_memory.h"
#include "lifecycle/proxy_options.h"
#include "loop/deadlines.h"
#include "loop/event_loop.h"
#include "loop/reload_actions.h"
#include "loop/transfer_bridge.h"
#include "providers/providers.h"

// Daemon mode: the pipe to the waiting starting process until the daemon is
// ready, else -1.
static int startup_status_fd = -1;

// The first stop signal asks for an orderly stop, the second for one at once.
void on_signal(int) noexcept
{
  if (stop_requested < 2) stop_requested = stop_requested + 1;
}

void on_reload_signal(int) noexcept { reload_requested = 1; }

static const char *lookup_environment(const char *name) { return getenv(name); }

static void install_signal_handlers()
{
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // Restarting keeps other system calls unaffected; epoll_wait still returns
  // EINTR, which is how the loop notices a stop request.
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // SIGHUP asks for a reload (log rotation sends it too), never a stop.
  action.sa_handler = on_reload_signal;
  sigaction(SIGHUP, &action, nullptr);
  // Held back outside the loop's wait, which lets them in (epoll_pwait): a
  // stop arriving between the loop's look at the flag and the wait would
  // otherwise leave an idle daemon waiting for an event that may never come.
  // A stop or reload during start-up is taken at the first wait.
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGTERM);
  sigaddset(&held, SIGINT);
  sigaddset(&held, SIGHUP);
  sigprocmask(SIG_BLOCK, &held, nullptr);
  // A client that went away must make a write fail, not end the daemon.
  signal(SIGPIPE, SIG_IGN);
  // The user signals mean nothing to the daemon; by default they end it.
  signal(SIGUSR1, SIG_IGN);
  signal(SIGUSR2, SIG_IGN);
}

// The epoll instance. On failure reports and releases everything made so
// far, the socket file included.
// The epoll instance and the deadline list's timer, which the clients and
// the transfer engine share.
static bool create_event_loop()
{
  const bool is_open = open_event_loop();
  if (!is_open || !open_deadlines()) {
    report_errno(LOG_ERR, is_open ? "timerfd_create" : "epoll_create1");
    close_event_loop();
    close(listen_fd);
    if (http_listen_fd >= 0) close(http_listen_fd);
    remove_socket_file();
    return false;
  }
  return true;
}

// What a failure of start_transfer_engine releases: whatever of the engine
// exists, then the descriptors made before it. The engine goes before the
// bridge, as at shutdown. False, for the caller to return.
static bool transfer_engine_failed(bool is_curl_ready, bool is_bridge_open)
{
  if (multi_handle != nullptr) curl_multi_cleanup(multi_handle);
  multi_handle = nullptr;
  if (share_handle != nullptr) curl_share_cleanup(share_handle);
  share_handle = nullptr;
  if (is_curl_ready) curl_global_cleanup();
  if (is_bridge_open) close_transfer_bridge();
  close(listen_fd);
  if (http_listen_fd >= 0) close(http_listen_fd);
  remove_socket_file();
  close_deadlines();
  close_event_loop();
  return false;
}

// libcurl's global state, the share handle and the multi handle with the
// bridge's callbacks. On failure reports and releases everything.
static bool start_transfer_engine()
{
  if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
    report_lifecycle(LOG_ERR, "Error: Failed to initialize libcurl\n",
                     "Failed to initialize libcurl");
    return transfer_engine_failed(false, false);
  }

  share_handle = curl_share_init();
  if (share_handle == nullptr) {
    report_lifecycle(LOG_ERR, "Error: Failed to initialize share handle\n",
                     "Failed to initialize share handle");
    return transfer_engine_failed(true, false);
  }
  // One thread: no lock functions are needed.
  curl_share_setopt(share_handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share_handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);

  multi_handle = curl_multi_init();
  if (multi_handle == nullptr) {
    report_lifecycle(LOG_ERR,
                     "Error: Failed to initialize libcurl multi handle\n",
                     "Failed to initialize libcurl multi handle");
    return transfer_engine_failed(true, false);
  }
  curl_multi_setopt(multi_handle, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi_handle, CURLMOPT_MAX_TOTAL_CONNECTIONS,
                    transfer_connections());
  // Toward a server that speaks HTTP/1.1 each running transfer holds a
  // connection: the limit decides how many run at once before the rest wait.
  curl_multi_setopt(multi_handle, CURLMOPT_MAX_HOST_CONNECTIONS,
                    settings.max_host_connections);
  // As many streams on one HTTP/2 connection as the daemon may have clients,
  // so the provider's own limit decides when another connection opens
  // (libcurl's default of 100 opened one per hundred waiting requests).
  curl_multi_setopt(multi_handle, CURLMOPT_MAX_CONCURRENT_STREAMS,
                    static_cast<long>(settings.max_clients));
  // Idle connections kept for reuse, so that every row, and every
  // connection a row's chats at once need toward a server that speaks only
  // HTTP/1.1, is there for the next request (libcurl's small default closed
  // them, and a new connection is a new TLS handshake). The easy handle's
  // own cap is ignored inside a multi handle.
  curl_multi_setopt(multi_handle, CURLMOPT_MAXCONNECTS, idle_connections());
  read_proxy_environment();
  open_transfer_bridge(multi_handle);
  set_transfer_limits(settings.client_timeout_s * 1000,
                      settings.request_timeout_s * 1000);
  if (!start_serving(listen_fd, http_listen_fd)) {
    report_errno(LOG_ERR, "start");
    return transfer_engine_failed(true, true);
  }
  return true;
}

static void announce_ready()
{
  char text[PATH_MESSAGE_SIZE];
  char syslog_text[PATH_MESSAGE_SIZE];
  char http_name[64];
  http_listener_name(http_name, sizeof http_name);
  if (http_name[0] != '\0') {
    snprintf(text, sizeof text, "Veltod HTTP door on %s\n", http_name);
    snprintf(syslog_text, sizeof syslog_text, "Veltod HTTP door on %s",
             http_name);
    report_lifecycle(LOG_INFO, text, syslog_text);
  }
  snprintf(text, sizeof text, "Veltod ready on %s\n", socket_path);
  snprintf(syslog_text, sizeof syslog_text, "Veltod ready on %s", socket_path);
  report_lifecycle(LOG_INFO, text, syslog_text);
  if (startup_status_fd >= 0) {
    echo_startup_problems(-1);
    report_daemon_ready(startup_status_fd);
    startup_status_fd = -1;
  }
}

// A stop takes no new request: the socket file goes first, so that nobody
// connects meanwhile (and a new daemon may start on the path while this one
// finishes), then the connections already waiting are answered and the
// listener closed. A service manager's socket stays open in the manager:
// what waits in it, and whoever connects from now on, is served by the next
// instance. Then the requests in flight get their grace.
static void drain()
{
  report_lifecycle(LOG_INFO, "veltod: shutting down...\n",
                   "veltod: shutting down...");
  remove_socket_file();
  stop_accepting(!is_socket_activated());
  close(listen_fd);
  listen_fd = -1;
  if (http_listen_fd >= 0) close(http_listen_fd);
  http_listen_fd = -1;
  drain_requests(settings.drain_timeout_s * 1000);
}

static void shut_down()
{
  stop_serving();
  clear_reload_actions();
  stop_watching_keys_file();
  // The engine goes before the loop and the bridge: its cleanup may still
  // call the socket and timer callbacks, which use them.
  curl_multi_cleanup(multi_handle);
  curl_share_cleanup(share_handle);
  curl_global_cleanup();
  close_transfer_bridge();
  close_deadlines();
  close_event_loop();
  if (!is_foreground_mode()) closelog();
}

// "Error: invalid value for NAME: 'VALUE' (allowed: ...)".
static void report_invalid_setting(const char *name, const char *value)
{
  if (name == nullptr) name = "";
  std::string allowed = daemon_setting_allowed(name);
  if (allowed.empty()) allowed = provider_setting_allowed(name);
  if (allowed.empty()) allowed = door_setting_allowed(name);
  fprintf(stderr, "Error: invalid value for %s: '%s'%s\n", name,
          value != nullptr ? value : "",
          allowed.empty() ? "" : (" (allowed: " + allowed + ")").c_str());
}

// Every VELTOD_* setting; an invalid one is reported on standard error.
static bool read_settings()
{
  const char *bad_name = nullptr;
  const char *bad_value = nullptr;
  if (!configure_provider_hosts(lookup_environment, &bad_name, &bad_value) ||
      !configure_provider_models(lookup_environment, &bad_name, &bad_value) ||
      !read_daemon_settings(lookup_environment, &bad_name, &bad_value)) {
    report_invalid_setting(bad_name, bad_value);
    return false;
  }
  // The rows, the user's own among them, then the fallbacks and the door's
  // default row, which may name them.
  if (!load_providers_at_start(lookup_environment)) return false;
  if (!read_door_settings(lookup_environment, &bad_name, &bad_value)) {
    report_invalid_setting(bad_name, bad_value);
    return false;
  }
  return true;
}

// Variables the test harness hands the daemon (a failing allocation, a fuzz
// seed) share the prefix but are no settings.
static constexpr const char TEST_HOOK_PREFIX[] = "VELTOD_TEST_";

// Longest variable name a warning quotes whole.
static constexpr int MAX_QUOTED_NAME = 200;

// A VELTOD_* variable that names no setting is most likely a misspelt one,
// which would otherwise be ignored without a word.
static void warn_about_unknown_settings()
{
  for (char **entry = environ; *entry != nullptr; entry++) {
    const char *variable = *entry;
    if (strncmp(variable, "VELTOD_", 7) != 0 ||
        strncmp(variable, TEST_HOOK_PREFIX, sizeof TEST_HOOK_PREFIX - 1) == 0)
      continue;
    const size_t name_len = strcspn(variable, "=");
    char name[MAX_QUOTED_NAME + 1];
    snprintf(name, sizeof name, "%.*s", static_cast<int>(name_len), variable);
    if (name_len <= MAX_QUOTED_NAME &&
        (is_daemon_setting(name) || is_provider_setting(name) ||
         is_door_setting(name)))
      continue;
    char text[MAX_QUOTED_NAME + 64];
    snprintf(text, sizeof text, "Warning: unknown setting %s ignored\n", name);
    char syslog_text[MAX_QUOTED_NAME + 64];
    snprintf(syslog_text, sizeof syslog_text,
             "Warning: unknown setting %s ignored", name);
    report_lifecycle(LOG_WARNING, text, syslog_text);
  }
}

// The keys the daemon holds, read before detaching so that a refused keys
// file is reported where the daemon was started.
static bool load_keys_at_start()
{
  configure_keys_file(lookup_environment);
  char why[4200];
  if (load_daemon_keys(why, sizeof why)) return true;
  fprintf(stderr, "Error: keys file refused: %s\n", why);
  return false;
}

// The price tables, read before detaching so that a refused one is reported
// where the daemon was started; a missing shipped table is only a warning,
// given once the channel for warnings is set (*warning).
static bool load_prices_at_start(char *warning, size_t warning_size)
{
  configure_spend_files(lookup_environment);
  char why[4200];
  if (load_prices(why, sizeof why < warning_size ? sizeof why : warning_size,
                  warning))
    return true;
  fprintf(stderr, "Error: price file refused: %s\n", why);
  return false;
}

// The limits, read before detaching for the same reason.
static bool load_limits_at_start()
{
  char why[4200];
  if (load_limits(why, sizeof why)) return true;
  fprintf(stderr, "Error: limits file refused: %s\n", why);
  return false;
}

// The usage ledger, opened once detached (an open database must not cross
// the fork); a file that cannot be taken stops the start.
static bool open_ledger_at_start()
{
  char why[4200];
  if (open_ledger_file(why, sizeof why)) return true;
  char text[sizeof why + 64];
  snprintf(text, sizeof text, "Error: usage ledger refused: %s\n", why);
  char syslog_text[sizeof text];
  snprintf(syslog_text, sizeof syslog_text, "usage ledger refused: %s", why);
  report_lifecycle(LOG_ERR, text, syslog_text);
  return false;
}

// A socket handed over by the service manager, checked before detaching so
// that a bad one is reported where the daemon was started.
static bool take_activated_socket(int *keep_fd)
{
  switch (adopt_activated_socket()) {
    case activation::none:
      return true;
    case activation::adopted:
      *keep_fd = listen_fd;
      return true;
    case activation::unusable:
      fputs("Error: descriptor 3 is not a listening Unix stream socket\n",
            stderr);
      return false;
    case activation::unusable_http:
      fputs(
          "Error: of the two descriptors handed over, none is a listening "
          "TCP socket on a loopback address\n",
          stderr);
      return false;
  }
  return false;
}

// Daemon mode: detaches, and from here on start-up warnings and errors also
// reach the waiting starting process.
static bool detach_unless_foreground(int keep_fd)
{
  if (is_foreground_mode()) return true;
  startup_status_fd = daemonize(keep_fd, http_listen_fd);
  if (startup_status_fd < 0) return false;
  echo_startup_problems(startup_status_fd);
  return true;
}

int run_daemon(int argc, char **argv)
{
  switch (parse_options(argc, argv)) {
    case start_request::serve:
      break;
    case start_request::show_help:
      print_usage();
      return 0;
    case start_request::show_version:
      print_version();
      return 0;
  }

  const char *home = getenv("HOME");
  if (home == nullptr) {
    fputs("Error: HOME environment variable not set\n", stderr);
    return 1;
  }
  if (!read_settings()) return 1;
  keep_memory_private();
  if (!load_keys_at_start()) return 1;
  char price_warning[4200];
  if (!load_prices_at_start(price_warning, sizeof price_warning)) return 1;
  if (!load_limits_at_start()) return 1;
  snprintf(socket_path, sizeof socket_path, "%s/.velto.sock", home);
  int keep_fd = -1;
  if (!take_activated_socket(&keep_fd)) return 1;
  if (!detach_unless_foreground(keep_fd)) return 1;

  install_signal_handlers();
  warn_about_unknown_settings();
  warn_about_provider_rows();
  fit_descriptor_limit();
  keep_freed_memory_until_idle();
  if (!open_audit_sink()) return 1;
  if (price_warning[0] != '\0') {
    char text[sizeof price_warning + 16];
    snprintf(text, sizeof text, "Warning: %s\n", price_warning);
    char syslog_text[sizeof text];
    snprintf(syslog_text, sizeof syslog_text, "Warning: %s", price_warning);
    report_lifecycle(LOG_WARNING, text, syslog_text);
  }

  if (!open_listening_socket()) return 1;
  if (!open_ledger_at_start()) {
    close(listen_fd);
    remove_socket_file();
    return 1;
  }
  if (!open_http_listener()) {
    close(listen_fd);
    remove_socket_file();
    return 1;
  }
  if (!create_event_loop()) return 1;
  if (!start_transfer_engine()) return 1;
  if (!watch_keys_file()) report_errno(LOG_WARNING, "inotify");
  // The rows go first: the keys file may name a row the reload adds.
  if (!add_reload_action("providers", reload_providers))
    report_lifecycle(LOG_WARNING,
                     "veltod: SIGHUP cannot reload the providers file\n",
                     "SIGHUP cannot reload the providers file");
  if (!add_reload_action("keys", reload_daemon_keys))
    report_lifecycle(LOG_WARNING, "veltod: SIGHUP cannot reload the keys\n",
                     "SIGHUP cannot reload the keys");
  if (!add_reload_action("prices", reload_prices))
    report_lifecycle(LOG_WARNING, "veltod: SIGHUP cannot reload the prices\n",
                     "SIGHUP cannot reload the prices");
  if (!add_reload_action("limits", reload_limits))
    report_lifecycle(LOG_WARNING, "veltod: SIGHUP cannot reload the limits\n",
                     "SIGHUP cannot reload the limits");

  announce_ready();
  run_event_loop(free_closed_clients);
  drain();
  shut_down();
  return 0;
}
