/* Pulse-by-pulse beat detection on the raw optical pulse channel, for
 * inter-beat intervals and HRV. The channel falls with each systole; the
 * detector negates and band-passes it (0.5-8 Hz), finds each pulse's
 * upstroke with an adaptive threshold on a slope-sum function (Zong et al.,
 * "An open-source algorithm to detect onset of arterial blood pressure
 * pulses", Computers in Cardiology 2003), relative to the last pulse: high
 * for a refractory period of 0.8 expected intervals, so that only a
 * full-size upstroke passes and a diastolic wave does not, low after it, so
 * that pulses shrunk by breathing still do. The expected interval is the
 * caller's rate (setExpectedRate), unless the corrected intervals disagree by
 * more than a third (a tracker locked on a harmonic), except when they are
 * about twice the caller's and the middle of each holds a full-size upstroke
 * (or the wearer moves): then the detector was skipping every other beat, and the caller's rate
 * rules while the detector's own intervals, learnt afresh, agree with it.
 * Each beat is dated at the systolic peak of the unfiltered pulse (the point
 * the simulator's truth calls the beat) but timed, to a fraction of a
 * sample, by where the upstroke crosses half the pulse's height, plus the
 * average delay from there to the peak: on whole counts the top of a small
 * pulse is flat, the upstroke is not. While moving, the pulse is read after
 * an adaptive canceller of the acceleration (addAcc); each beat as found is
 * timed by the peak of that cleaned pulse (parabola through the three
 * samples at it), and for the intervals by the steepest point of its
 * upstroke. There a beat whose two intervals are off the tracked rate while
 * their sum is not is moved to the cleaned pulse's peak that mends both,
 * and a beat missed in an interval of two tracked ones is put at such a
 * peak, when there is one. Intervals go through an owned
 * RobustIbiCorrector before they reach the callback, so they come out two
 * beats late, three while moving (finish flushes them). */
#ifndef TAVRIC_ROBUST_BEAT_DETECTOR_H
#define TAVRIC_ROBUST_BEAT_DETECTOR_H

#include <stdint.h>

#include "tavric/export.h"

TAVRIC_BEGIN_DECLS

/* Interval flags, OR-ed. 0 is a clean normal-to-normal interval. */
enum {
  ROBUST_IBI_MOTION = 1,      /* the wearer moved during the interval (setMotion) */
  ROBUST_IBI_MISSED = 2,      /* a long interval split in equal parts for a missed beat */
  ROBUST_IBI_EXTRA = 4,       /* an extra beat removed: two short intervals merged */
  ROBUST_IBI_ECTOPIC = 8,     /* an ectopic pair (short-long or long-short) replaced by its mean */
  ROBUST_IBI_LONG_SHORT = 16, /* too long or too short, left as measured: not for HRV */
  ROBUST_IBI_GAP = 32,        /* spans missing, filled or off-wrist signal: not for HRV */
  /* In optics classed unusable (set by RobustAnalytics, which judges the
   * pulse the detector read: while moving, its canceller's output): not for
   * HRV. */
  ROBUST_IBI_LOW_QUALITY = 64,
  /* Measured while moving (in place of ROBUST_IBI_MOTION), but read after
   * the motion canceller and within 10 % of the tracked rate's interval,
   * like the interval before or after it, or within 7 % alone (for raw
   * beats: 10 % like the one before, or 4 % alone): fit for the
   * beat-to-beat rate, not for HRV (a shifted beat within that share still
   * passes). */
  ROBUST_IBI_MOTION_CHECKED = 128
};

/* time : s, the interval's closing beat (sub-sample); ibiSeconds : s. */
typedef void (*RobustIbiCallback)(void *userData, double time, float ibiSeconds, int flags);
/* Every detected beat as found, before correction: time (s, systolic peak,
 * sub-sample); flags: ROBUST_IBI_MOTION and ROBUST_IBI_GAP of the interval it
 * closes (GAP also for the first beat, which closes none). */
typedef void (*RobustBeatCallback)(void *userData, double time, int flags);

typedef struct RobustBeatDetector RobustBeatDetector; /* opaque */

/* The PPG rates the detector takes (Hz). */
#define ROBUST_BEAT_DETECTOR_MIN_RATE 16.0
#define ROBUST_BEAT_DETECTOR_MAX_RATE 1024.0

/* Releases *p and stores a new detector for samples at ppgRate (Hz, 16..1024;
 * other rates leave *p null, as does a lack of memory). On the wrist, no
 * expected rate, not moving. */
TAVRIC_API void RobustBeatDetector_init(RobustBeatDetector **p, double ppgRate);
/* Null is ignored. */
TAVRIC_API void RobustBeatDetector_dealloc(RobustBeatDetector *p);
/* Corrected intervals; cb may be null. */
TAVRIC_API void RobustBeatDetector_setCallback(RobustBeatDetector *p, RobustIbiCallback cb, void *userData);
/* Raw beats (see RobustBeatCallback); cb may be null. */
TAVRIC_API void RobustBeatDetector_setBeatCallback(RobustBeatDetector *p, RobustBeatCallback cb, void *userData);
/* One sample of the raw channel (counts), its time (s, increasing) and
 * filled (nonzero: made up for a lost packet). NaN or infinite values and
 * filled samples count as missing signal. */
TAVRIC_API void RobustBeatDetector_addPpg(RobustBeatDetector *p, float value, double time, int filled);
/* Heart rate the refractory period follows (beats per minute, 30..240); NaN
 * or anything outside that range: follow the detector's own corrected
 * intervals (0.75 s until there are three). */
TAVRIC_API void RobustBeatDetector_setExpectedRate(RobustBeatDetector *p, float hrBpm);
/* One acceleration sample (g per axis), its time (s, increasing) and
 * filled (nonzero: made up for a lost packet; such samples are skipped).
 * Once acceleration arrives, the pulse is read behind it (up to 2 s late)
 * so that, while moving, what the axes explain can be taken out of it. */
TAVRIC_API void RobustBeatDetector_addAcc(RobustBeatDetector *p, float xG, float yG, float zG, double time, int filled);
/* Nonzero: the wearer moves; intervals that overlap it carry ROBUST_IBI_MOTION
 * (or ROBUST_IBI_MOTION_CHECKED). */
TAVRIC_API void RobustBeatDetector_setMotion(RobustBeatDetector *p, int moving);
/* Zero: off the wrist, nothing is detected; the interval that spans the
 * stretch carries ROBUST_IBI_GAP and the threshold is learnt again. */
TAVRIC_API void RobustBeatDetector_setOnWrist(RobustBeatDetector *p, int onWrist);
/* Reports the intervals the corrector still holds. */
TAVRIC_API void RobustBeatDetector_finish(RobustBeatDetector *p);

TAVRIC_END_DECLS

#endif
