// Not yet built.
#include "upstream/providers.h"
