// Not yet built.
#include "reply/model_list.h"
