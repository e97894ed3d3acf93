// Not yet built.
#include "daemon/daemonize.h"
