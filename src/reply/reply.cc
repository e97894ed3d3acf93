// Not yet built.
#include "reply/reply.h"
