// daemon_rig: the real veltod and the fake provider, for test suites written
// in other languages (the client libraries' tests in clients/).
//
//   daemon_rig [NAME=VALUE ...]     (extra environment for veltod)
//
// It starts the fake provider and veltod -d in a temporary HOME with every
// provider's host at the fake, one row of a providers file besides ("own",
// the chat-completions form under /own/v1 at the fake's HTTPS port, default
// model "own-model") and retries off (VELTOD_RETRIES=0 unless an argument
// sets it), then writes one JSON line on standard output:
// {"socket": PATH, "home": DIR}, or {"error": TEXT} and exit status 1 when
// either did not start. After that every line read on standard input is
// passed to the fake's control channel (see fake_provider.js) and its answer
// line written back, except {"cmd":"stderr"}, answered with
// {"ok":true,"text": the daemon's standard error so far}. At the end of its
// input it stops veltod with SIGTERM and exits 0 when the daemon exited 0
// (a sanitizer's finding makes it exit otherwise), 1 when not.
#include <json-c/json.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "support/daemon_process.h"
#include "support/fake_provider.h"
#include "support/temp_dir.h"

static void write_line(json_object *object)
{
  fprintf(stdout, "%s\n",
          json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN));
  fflush(stdout);
  json_object_put(object);
}

static void write_text_member(const char *key, const std::string &text, bool ok)
{
  json_object *object = json_object_new_object();
  if (ok) json_object_object_add(object, "ok", json_object_new_boolean(1));
  json_object_object_add(
      object, key,
      json_object_new_string_len(text.data(), static_cast<int>(text.size())));
  write_line(object);
}

int main(int argc, char **argv)
{
  // A test that went away must not kill the rig before it stops the daemon.
  signal(SIGPIPE, SIG_IGN);

  fake_provider fake;
  if (!fake.start()) {
    write_text_member("error", "the fake provider did not start", false);
    return 1;
  }
  temp_dir files;
  const std::string providers = files.path() + "/providers.toml";
  if (!write_file_text(providers,
                       "[provider.own]\nbase_url = 'https://127.0.0.1:" +
                           std::to_string(fake.https_port()) +
                           "/own/v1'\ndefault_model = 'own-model'\n")) {
    write_text_member("error", "the providers file was not written", false);
    return 1;
  }
  daemon_config config;
  config.env = fake.daemon_env();
  config.env.emplace_back("VELTOD_PROVIDERS_FILE", providers);
  // The libraries' fixtures pin the frames of one provider answer each; a
  // suite that tests retries names VELTOD_RETRIES itself.
  config.env.emplace_back("VELTOD_RETRIES", "0");
  for (int i = 1; i < argc; i++) {
    const char *equals = strchr(argv[i], '=');
    if (equals == nullptr) continue;
    config.env.emplace_back(
        std::string(argv[i], static_cast<size_t>(equals - argv[i])),
        equals + 1);
  }
  daemon_process daemon(config);
  if (!daemon.start()) {
    write_text_member("error", "veltod did not start: " + daemon.stderr_text(),
                      false);
    return 1;
  }

  json_object *ready = json_object_new_object();
  json_object_object_add(ready, "socket",
                         json_object_new_string(daemon.socket_path().c_str()));
  json_object_object_add(ready, "home",
                         json_object_new_string(daemon.home().c_str()));
  write_line(ready);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == R"({"cmd":"stderr"})") {
      write_text_member("text", daemon.stderr_text(), true);
      continue;
    }
    const std::string answer = fake.control(line);
    if (answer.empty()) {
      write_text_member("error", "no answer from the fake provider", false);
      continue;
    }
    fprintf(stdout, "%s\n", answer.c_str());
    fflush(stdout);
  }

  const int status = daemon.stop();
  if (status != 0)
    fprintf(stderr, "daemon_rig: veltod exited with %d:\n%s\n", status,
            daemon.stderr_text().c_str());
  return status == 0 ? 0 : 1;
}
