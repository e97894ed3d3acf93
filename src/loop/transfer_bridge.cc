// Not yet built.
#include "loop/transfer_bridge.h"
