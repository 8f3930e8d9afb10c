/* Step counter for walking and running from the wrist's 3-axis acceleration:
 * the step rate is tracked spectrally over the last 8 s in the orientation-free
 * magnitude, told apart from the arm swing (half the step rate) by the
 * acceleration across the magnitude, and steps are accumulated as cadence x
 * time while the wrist moves with gait. Unlike activity/step_counter it covers
 * running: 72 .. 216 steps per minute. Not thread-safe; one counter per
 * stream. */
#ifndef TAVRIC_ROBUST_CADENCE_H
#define TAVRIC_ROBUST_CADENCE_H

#include <stdint.h>

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

/* Report every 2 s of input time: time = end of the report's interval (s since
 * 1970), steps counted in that interval (>= 0), cadence in steps per minute
 * (0 when not walking or running, while off the wrist, or without signal). */
typedef void (*RobustStepCallback)(void *userData, double time, int32_t steps, float cadenceSpm);

typedef struct RobustCadence RobustCadence; /* opaque */

/* The acceleration rates the counter takes (Hz). */
#define ROBUST_CADENCE_MIN_RATE 8.0
#define ROBUST_CADENCE_MAX_RATE 256.0

/* Releases the counter in *p, then stores a new counter for acceleration
 * sampled at accRate (Hz, 8 .. 256; 32 on the wristband), or null when memory
 * is short or the rate is outside that range. p must not be null. */
TAVRIC_API void RobustCadence_init(RobustCadence **p, double accRate);
/* Releases the counter; null is ignored. */
TAVRIC_API void RobustCadence_dealloc(RobustCadence *p);
/* Stores the report callback (null: none); userData is passed back as is. */
TAVRIC_API void RobustCadence_setCallback(RobustCadence *p, RobustStepCallback cb, void *userData);
/* One acceleration sample, axes in g (clipped readings near +-2 g are
 * expected), time in s since 1970, filled nonzero for a sample made up to fill
 * a packet loss. NaN, infinite or impossible (beyond 16 g) axes and filled
 * samples count as missing;
 * counting goes on through them at the tracked cadence for up to 2 s. More
 * than 2 s without any sample starts the tracking afresh. Reports fall due
 * every 2 s from the first sample's time: a jump in time of up to 60 s closes
 * the reports it skips with zero steps, a longer one closes the report due and
 * restarts the 2-s grid at the new sample. A sample whose time is not after
 * the last one (or NaN) is ignored, as is any sample for a null counter. */
TAVRIC_API void RobustCadence_addAcc(RobustCadence *p, float xG, float yG, float zG, double time, int filled);
/* On-wrist state as the caller knows it (nonzero: on; the initial state is
 * on). Off the wrist no steps are counted (reports go on, with zero steps and
 * cadence) and any change starts the tracking afresh. */
TAVRIC_API void RobustCadence_setOnWrist(RobustCadence *p, int onWrist);
/* Reports the interval still open (if any sample arrived in it), with time =
 * the last sample's time. Further samples start a new series of reports. */
TAVRIC_API void RobustCadence_finish(RobustCadence *p);
/* Steps counted since init (the sum of every reported and pending interval's
 * count); 0 for a null counter. */
TAVRIC_API int64_t RobustCadence_totalSteps(const RobustCadence *p);
/* Cadence tracked at the last sample, steps per minute (0 when not moving);
 * 0 for a null counter. */
TAVRIC_API float RobustCadence_currentCadence(const RobustCadence *p);

TAVRIC_END_DECLS

#endif
