/* Motion-robust heart-rate tracker on the raw wrist PPG and three-axis
 * acceleration. Every 2 s it looks at the last 8 s: it removes from the PPG
 * what a short bank of lagged acceleration samples explains linearly (a
 * least-squares canceller, after the adaptive-noise-cancellation idea of
 * Zhang, Pi, Liu, "TROIKA", IEEE TBME 62(2) 2015, solved per window), then
 * follows the spectral peak of the residual with a continuity prior (a
 * forward Viterbi recursion over frequency bins, 40..200 bpm). Causal: an
 * estimate uses only samples dated before the end of its window.
 *
 * The two streams are dated independently and aligned by time. A window's
 * step runs once both streams have passed its end, or once one stream is
 * 1 s past it (the other is then taken as missing), so a stream that stops
 * does not stall the estimates. All memory is sized at _init for the given
 * rates; the per-sample calls and the estimate step allocate nothing. */
#ifndef TAVRIC_ROBUST_HR_TRACKER_H
#define TAVRIC_ROBUST_HR_TRACKER_H

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

typedef enum RobustHrStatus {
  ROBUST_HR_OK = 0,          /* hrBpm holds the estimate of the window */
  ROBUST_HR_ACQUIRING = 1,   /* hrBpm NaN: less than one full window of usable PPG since the start,
                                since back on the wrist or since the signal came back */
  ROBUST_HR_OFF_WRIST = 2,   /* hrBpm NaN: the caller said the band is off the wrist */
  ROBUST_HR_NO_SIGNAL = 3,   /* hrBpm NaN: PPG missing (gap, filled, NaN/inf) in much of the window,
                                or flat */
  ROBUST_HR_LOW_QUALITY = 4  /* hrBpm NaN: PPG present but no pulse peak the tracker can stand by
                                (tracking lost; it re-acquires by itself) */
} RobustHrStatus;

/* time: end of the 8-s window the estimate saw (s, the streams' clock);
 * hrBpm: beats per minute or NaN; confidence: 0..1 (0 whenever hrBpm is NaN);
 * status: a RobustHrStatus. */
typedef void (*RobustHrCallback)(void *userData, double time, float hrBpm, float confidence, int status);

typedef struct RobustHrTracker RobustHrTracker; /* opaque */

/* Releases *p and stores a new tracker for PPG at ppgRate and acceleration at
 * accRate (samples per second, each 8..1000; the wristband sends 64 and 32).
 * The tracker starts on the wrist. *p is NULL when memory is short or a rate
 * is out of range. */
TAVRIC_API void RobustHrTracker_init(RobustHrTracker **p, double ppgRate, double accRate);
/* Releases the tracker; NULL is ignored. */
TAVRIC_API void RobustHrTracker_dealloc(RobustHrTracker *p);
/* cb NULL: no reports. Called from inside addPpg/addAcc. */
TAVRIC_API void RobustHrTracker_setCallback(RobustHrTracker *p, RobustHrCallback cb, void *userData);

/* value: raw optical count of the green channel (falls at systole; any DC
 * level); time: s; filled nonzero: made up to fill a packet loss, treated as
 * missing, as are NaN and inf values. Times must not go backwards (a sample
 * older than the previous one is dropped). May run one or more estimate
 * steps and so call the callback. */
TAVRIC_API void RobustHrTracker_addPpg(RobustHrTracker *p, float value, double time, int filled);
/* Acceleration in g (|a| saturates near 2 g on the wristband; saturated
 * samples are used but lower the confidence); same time and filled rules. */
TAVRIC_API void RobustHrTracker_addAcc(RobustHrTracker *p, float xG, float yG, float zG, double time, int filled);
/* onWrist 0: every step reports OFF_WRIST until it is set again; then the
 * tracker re-acquires from scratch (ACQUIRING for one window). */
TAVRIC_API void RobustHrTracker_setOnWrist(RobustHrTracker *p, int onWrist);
/* The streams have ended (or paused): runs at once every step whose window
 * the samples received so far reach to its end, instead of waiting for later
 * samples. Feeding may go on afterwards. */
TAVRIC_API void RobustHrTracker_finish(RobustHrTracker *p);

/* The last reported estimate, NaN when the last step had none. */
TAVRIC_API float RobustHrTracker_currentBpm(const RobustHrTracker *p);
/* Acceleration activity of the last window: g rms of the band-passed
 * (0.5..5 Hz) acceleration magnitude; 0 before the first step. */
TAVRIC_API float RobustHrTracker_motionLevel(const RobustHrTracker *p);
/* Confidence (0..1) and status (RobustHrStatus) of the last step;
 * ROBUST_HR_ACQUIRING before the first. */
TAVRIC_API float RobustHrTracker_currentConfidence(const RobustHrTracker *p);
TAVRIC_API int RobustHrTracker_status(const RobustHrTracker *p);

TAVRIC_END_DECLS

#endif
