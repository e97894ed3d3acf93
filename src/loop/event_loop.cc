// Not yet built.
#include "loop/event_loop.h"
