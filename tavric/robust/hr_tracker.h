/* Motion-robust heart-rate tracker on the raw wrist PPG and three-axis
 * acceleration. Every 2 s it looks at the last 8 s: it removes from the PPG
 * what a short bank of lagged acceleration samples explains linearly (a
 * least-squares noise canceller solved per window), then follows the
 * spectral peak of the residual with a continuity prior (a forward Viterbi
 * recursion over frequency bins, 40..200 bpm) that distrusts the motion's
 * own frequencies, as the peak verification of TROIKA (Zhang, Pi, Liu, IEEE
 * TBME 62(2), 2015) and JOSS (Zhang, IEEE TBME 62(8), 2015) does. On a
 * pedalling wrist (the axes move, the magnitude hardly does) an estimate on
 * the pedal stroke's harmonics with no evidence of its own is reported as
 * ROBUST_HR_LOW_QUALITY. Causal: an estimate uses PPG dated before the end
 * of its window and acceleration up to 0.125 s after it.
 *
 * The two streams are dated independently and aligned by time. A window's
 * step runs once the PPG has passed its end and the acceleration those
 * 0.125 s more, or once either stream is a further 1 s on (what has not
 * arrived is then taken as missing), so a stream that stops does not stall
 * the estimates. All memory is sized at _init for the given rates; the
 * per-sample calls and the estimate step allocate nothing. */
#ifndef TAVRIC_ROBUST_HR_TRACKER_H
#define TAVRIC_ROBUST_HR_TRACKER_H

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

typedef enum RobustHrStatus {
  ROBUST_HR_OK = 0,          /* hrBpm holds the estimate of the window */
  ROBUST_HR_ACQUIRING = 1,   /* hrBpm NaN: tracking (re)starts: the window reaches back before the
                                first sample or before the band went back on the wrist, or, after
                                a loss of signal, holds less than 70 % usable PPG */
  ROBUST_HR_OFF_WRIST = 2,   /* hrBpm NaN: the caller said the band is off the wrist */
  ROBUST_HR_NO_SIGNAL = 3,   /* hrBpm NaN: PPG missing (gap, filled, NaN/inf, stuck) in half the
                                window or more */
  ROBUST_HR_LOW_QUALITY = 4  /* hrBpm NaN: PPG present but the recent confidence is too low to
                                stand by an estimate; tracking goes on and reports resume by
                                themselves */
} RobustHrStatus;

/* time: end of the 8-s window the estimate saw (s, the streams' clock);
 * hrBpm: beats per minute or NaN; confidence: 0..1 (0 whenever hrBpm is NaN);
 * status: a RobustHrStatus. */
typedef void (*RobustHrCallback)(void *userData, double time, float hrBpm, float confidence, int status);

typedef struct RobustHrTracker RobustHrTracker; /* opaque */

/* The rates the tracker takes, for PPG and acceleration alike (Hz). */
#define ROBUST_HR_TRACKER_MIN_RATE 8.0
#define ROBUST_HR_TRACKER_MAX_RATE 1000.0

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
 * missing, as are NaN, inf and |value| > 1e7. Times must not go backwards
 * (a sample not newer than the previous one is dropped). A value that stays
 * exactly the same for half a second (stuck or saturated sensor) counts as
 * missing. May run one or more estimate steps and so call the callback. */
TAVRIC_API void RobustHrTracker_addPpg(RobustHrTracker *p, float value, double time, int filled);
/* Acceleration in g. The wristband clips each axis to -128..127 counts of
 * 1/64 g; samples with an axis on those rails are used but lower the
 * confidence. An axis beyond 16 g or not finite makes the sample missing.
 * Same time and filled rules as addPpg. */
TAVRIC_API void RobustHrTracker_addAcc(RobustHrTracker *p, float xG, float yG, float zG, double time, int filled);
/* onWrist 0: every step reports OFF_WRIST until it is set again; then the
 * tracker re-acquires from scratch (ACQUIRING until a window lies wholly
 * after that call). */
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
