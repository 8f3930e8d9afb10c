/* The system log: Android's log (tag "TAVR_C", error priority) on Android,
 * standard error elsewhere. Internal to the library; not exported. */
#ifndef TAVRIC_PLATFORM_SYSTEM_LOG_INTERNAL_H
#define TAVRIC_PLATFORM_SYSTEM_LOG_INTERNAL_H

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

#if defined(__GNUC__) || defined(__clang__)
__attribute__((format(printf, 1, 2)))
#endif
void tavric_system_log(const char *format, ...);

TAVRIC_END_DECLS

#endif
