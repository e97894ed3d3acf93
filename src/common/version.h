// The daemon's version, as the build names it (the project's version).
#pragma once

// "MAJOR.MINOR.PATCH"; a static text.
const char *daemon_version();
