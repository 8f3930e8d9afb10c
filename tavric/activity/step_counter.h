/* Step counter: one band-pass filtered axis combination of the wrist's
 * acceleration, reporting a step event after a run of regular peaks. */
#ifndef TAVRIC_ACTIVITY_STEP_COUNTER_H
#define TAVRIC_ACTIVITY_STEP_COUNTER_H

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

/* Step event: userData as stored, counter type 0 … 3, cadence in peaks per
 * minute (0 after a pause of 2 s or more), time in seconds since 1970. */
typedef void (*StepEventCallback)(void *userData, int type, float cadence, double time);

typedef struct StepCounter {
  int type;               /* 0: y + z, 1: 2·x, 2: 2·y, 3: 2·z; others ignore input */
  float previous2;        /* filtered value two samples back */
  float previous1;        /* filtered value one sample back */
  float lastMinimum;      /* filtered value after the last local minimum */
  int streak;             /* recent peaks less than 2 s apart */
  double inputHistory[5]; /* x[n] … x[n−4] */
  double outputHistory[5];/* y[n] … y[n−4] */
  double lastPeakTime;    /* seconds since 1970; 0 before the first peak */
  void *userData;
  StepEventCallback callback;
} StepCounter;

/* Releases the counter in *slot, then stores a new zero-filled counter of the
 * given type (lastMinimum = 3.4028235e38), or null when memory is short.
 * slot must not be null. */
TAVRIC_API void StepCounter_init(StepCounter **slot, int type);
/* Releases the counter; null is ignored. */
TAVRIC_API void StepCounter_dealloc(StepCounter *counter);
/* One sample of the already negated axes (−x, −y, z) in raw counts, time in
 * seconds since 1970. A null counter or a type outside 0 … 3 ignores it. */
TAVRIC_API void StepCounter_addAcc(StepCounter *counter, int x, int y, int z, double time);
/* One input value through the band-pass filter and the peak logic; may call
 * the counter's callback. A null counter or a type outside 0 … 3 ignores it. */
TAVRIC_API void StepCounter_type(StepCounter *counter, int value, double time);
/* One value through the band-pass filter alone (shares the histories of
 * StepCounter_type); returns y[n] in single precision, 0 for a null counter. */
TAVRIC_API float StepCounter_filter(StepCounter *counter, float value);

TAVRIC_END_DECLS

#endif
