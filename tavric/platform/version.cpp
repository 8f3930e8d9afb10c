/*
 * Returns the version string compiled into the library itself.
 */
#include "tavric/platform/version.h"

extern "C" const char *tavric_version(void) { return TAVRIC_VERSION_STRING; }
