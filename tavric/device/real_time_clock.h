/* The real-time clock that dates the first sample of each signal. */
#ifndef TAVRIC_DEVICE_REAL_TIME_CLOCK_H
#define TAVRIC_DEVICE_REAL_TIME_CLOCK_H

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

/* Current real time in s since 1970-01-01 UTC, in extended precision. A
 * failing clock ends the process (status 1) after "frealtime (clock_gettime)"
 * and the system's error text on standard error. */
TAVRIC_API long double timeIntervalSince1970(void);

TAVRIC_END_DECLS

#endif
