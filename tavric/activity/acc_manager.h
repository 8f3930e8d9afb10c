/* Acceleration manager: tracks how the wrist is held and passes on the step
 * events of the counter that suits that orientation. */
#ifndef TAVRIC_ACTIVITY_ACC_MANAGER_H
#define TAVRIC_ACTIVITY_ACC_MANAGER_H

#include "tavric/export.h"
#include "tavric/activity/step_counter.h"

TAVRIC_BEGIN_DECLS

typedef struct AccManager {
  StepCounter *counters[4]; /* owned; counter k has type k */
  float smoothedX;          /* smoothed −x, raw counts */
  float smoothedY;          /* smoothed −y */
  float smoothedZ;          /* smoothed z */
  int orientation;          /* 0 … 4 */
  void *stepUserData;       /* passed back to stepCallback */
  StepEventCallback stepCallback; /* accepted step events; null: none */
} AccManager;

/* Releases the manager in *slot (with its counters), then stores a new one
 * whose four counters report to AccManager_didReceiveStep; null when memory is
 * short. The owner sets stepCallback and stepUserData. slot must not be null. */
TAVRIC_API void AccManager_init(AccManager **slot);
/* Releases the counters and the manager; null is ignored. */
TAVRIC_API void AccManager_dealloc(AccManager *manager);
/* One acceleration sample in the wristband's raw signed units, time in
 * seconds since 1970; step events arrive synchronously on stepCallback. */
TAVRIC_API void AccManager_addAcc(AccManager *manager, int x, int y, int z, double time);
/* The counters' callback: passes on the event when the current orientation
 * accepts that counter type (0, 2, 4: type 1; 1: type 0; 3: none). */
TAVRIC_API void AccManager_didReceiveStep(AccManager *manager, int type, float cadence, double time);
/* Forwards an event to stepCallback whatever the orientation. */
TAVRIC_API void AccManager_notifyGoodStep(AccManager *manager, int type, float cadence, double time);

TAVRIC_END_DECLS

#endif
