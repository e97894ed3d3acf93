// Not yet built.
#include "conn/connection.h"
