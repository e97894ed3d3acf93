// Not yet built.
#include "conn/framing.h"
