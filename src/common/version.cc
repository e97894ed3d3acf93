// The version text the build hands in (VELTOD_VERSION, from the project's
// version), kept in one place so only this file is rebuilt when it changes.
#include "common/version.h"

const char *daemon_version() { return VELTOD_VERSION; }
