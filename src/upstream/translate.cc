// Not yet built.
#include "upstream/translate.h"
