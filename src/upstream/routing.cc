// Not yet built.
#include "upstream/routing.h"
