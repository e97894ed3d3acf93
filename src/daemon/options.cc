// The daemon's options. Help and version win over the mode options wherever
// they stand, so `veltod -d --help` never starts a daemon.
#include "daemon/options.h"

#include <getopt.h>

#include <cstdio>

#include "common/state.h"
#include "common/version.h"

start_request parse_options(int argc, char **argv)
{
  static const option long_options[] = {
      {"debug", no_argument, nullptr, 'd'},
      {"log", no_argument, nullptr, 'g'},
      {"foreground", no_argument, nullptr, 'f'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  start_request request = start_request::serve;
  int opt;
  while ((opt = getopt_long(argc, argv, "dgfhV", long_options, nullptr)) !=
         -1) {
    if (opt == 'd') debug_mode = true;
    if (opt == 'g') audit_mode = true;
    if (opt == 'f') foreground_mode = true;
    if (opt == 'h') request = start_request::show_help;
    if (opt == 'V' && request == start_request::serve)
      request = start_request::show_version;
    // Anything else was already reported by getopt_long and is ignored.
  }
  return request;
}

void print_usage()
{
  fputs(
      "Usage: veltod [-f] [-d] [-g]\n"
      "One local socket ($HOME/.velto.sock) for language-model providers.\n"
      "Without options the daemon detaches and reports through syslog.\n"
      "\n"
      "  -f, --foreground  stay attached; diagnostics on standard error\n"
      "  -d, --debug       stay attached; debug lines on standard error\n"
      "  -g, --log         stay attached; one JSON audit record per chat on\n"
      "                    standard error\n"
      "  -h, --help        this text\n"
      "  -V, --version     veltod's version\n"
      "\n"
      "Settings are VELTOD_* environment variables, read at start-up;\n"
      "SIGHUP reopens the audit file. See veltod(8).\n",
      stdout);
}

void print_version() { printf("veltod %s\n", daemon_version()); }
