// veltod: one local socket, many language-model providers.
#include "daemon/startup.h"

int main(int argc, char **argv) { return run_daemon(argc, argv); }
