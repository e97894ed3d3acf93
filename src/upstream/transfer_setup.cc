// Not yet built.
#include "upstream/transfer_setup.h"
