// Not yet built.
#include "client/frame_client.h"
