// Not yet built.
#include "daemon/startup.h"

int run_daemon(int, char **) { return 1; }
