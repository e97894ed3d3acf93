// Not yet built.
#include "reply/audit.h"
