/* The library's version. The macros are the version of the headers a caller
 * compiled against, tavric_version() that of the library it runs with; a
 * caller can compare the two. Kept equal to the project's version in
 * CMakeLists.txt (a test checks). */
#ifndef TAVRIC_PLATFORM_VERSION_H
#define TAVRIC_PLATFORM_VERSION_H

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

#define TAVRIC_VERSION_MAJOR 0
#define TAVRIC_VERSION_MINOR 1
#define TAVRIC_VERSION_PATCH 0
#define TAVRIC_VERSION_STRING "0.1.0"
/* One number that orders versions: major * 10000 + minor * 100 + patch. */
#define TAVRIC_VERSION_NUMBER (TAVRIC_VERSION_MAJOR * 10000 + TAVRIC_VERSION_MINOR * 100 + TAVRIC_VERSION_PATCH)

/* "MAJOR.MINOR.PATCH" of the library loaded; a static string. */
TAVRIC_API const char *tavric_version(void);

TAVRIC_END_DECLS

#endif
