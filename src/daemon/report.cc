#include "daemon/report.h"
