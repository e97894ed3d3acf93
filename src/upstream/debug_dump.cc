// Not yet built.
#include "upstream/debug_dump.h"
