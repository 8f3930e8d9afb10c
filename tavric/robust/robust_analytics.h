/* The motion-robust analytics path: a heart-rate tracker that cancels the
 * arm's motion from the optical signal, a beat detector with artefact
 * correction, HRV over fixed windows, a step counter that follows running
 * cadences, the breathing rate from the beats and the optical signal
 * quality. It runs beside the library's default analytics, never instead of
 * them: a caller switches it on (DeviceManager_enableRobustAnalytics, or a
 * record of its own for samples from any wrist device).
 *
 * Causal and per-sample like the rest of the device path: everything is
 * allocated by RobustAnalytics_init, nothing per sample, no process-wide
 * state, results through the callbacks on the caller's thread. */
#ifndef TAVRIC_ROBUST_ROBUST_ANALYTICS_H
#define TAVRIC_ROBUST_ROBUST_ANALYTICS_H

#include <stdint.h>

#include "tavric/export.h"
#include "tavric/robust/beat_detector.h"
#include "tavric/robust/cadence.h"
#include "tavric/robust/hr_tracker.h"
#include "tavric/robust/hrv.h"
#include "tavric/robust/ppg_quality.h"
#include "tavric/robust/respiration.h"

TAVRIC_BEGIN_DECLS

/* Length of the HRV windows (s). */
#define TAVRIC_ROBUST_HRV_WINDOW_SECONDS 300.0

/* Every callback may be null. Times are those of the samples given (s since
 * 1970 on the device path).
 *
 * Calls a callback may make on the record that called it: RobustAnalytics_reset
 * and RobustAnalytics_dealloc (also through RobustAnalytics_init on the
 * caller's pointer, or DeviceManager_enable/disableRobustAnalytics and a
 * recording set-up on its device manager); both take effect when the feed or
 * finish that made the callback returns, so the rest of that sample is still
 * reported. A feed, setOnWrist or finish of the same record from inside is
 * ignored, with a message. Other records, and everything else of the library,
 * are the callback's to use, except releasing or replacing the device manager
 * that is feeding the record. */
typedef struct RobustAnalyticsCallbacks {
  void *userData; /* first argument of every callback */
  /* Every 2 s: the estimate of the 8-s window ending at time; hrBpm NaN and
   * status (RobustHrStatus) saying why when there is none; confidence 0..1. */
  RobustHrCallback heartRate;
  /* Every corrected inter-beat interval (s), dated at its closing beat;
   * flags: the ROBUST_IBI_* bits, 0 for a clean normal-to-normal interval.
   * Called once the optical quality window that ends at or after the
   * closing beat is known (up to 3 s later), which sets
   * ROBUST_IBI_LOW_QUALITY when it is unusable. */
  RobustIbiCallback interval;
  /* Every 2 s: steps of the interval and cadence (steps per minute). */
  RobustStepCallback steps;
  /* Every completed HRV window. */
  RobustHrvCallback hrv;
  /* Every 5 s: the breathing rate of the 32-s window ending at its time
   * (tavric/robust/respiration.h), NaN and a reason when there is none. */
  RobustRespirationCallback respiration;
  /* Every 2 s: the optical signal quality of the 8-s window ending at its
   * time (tavric/robust/ppg_quality.h), judged on the pulse the beats and
   * heart rate were read from: the band-passed channel at rest, the motion
   * canceller's output while the wrist moves. */
  RobustPpgQualityCallback ppgQuality;
} RobustAnalyticsCallbacks;

typedef struct RobustAnalytics RobustAnalytics;

/* The rates the composite takes (Hz): those every part it feeds takes. PPG
 * goes to the heart-rate tracker and the beat detector (16..1000),
 * acceleration to the tracker and the cadence counter (8..256). */
#define ROBUST_MAX_OF_(a, b) ((a) > (b) ? (a) : (b))
#define ROBUST_MIN_OF_(a, b) ((a) < (b) ? (a) : (b))
#define ROBUST_ANALYTICS_MIN_PPG_RATE ROBUST_MAX_OF_(ROBUST_HR_TRACKER_MIN_RATE, ROBUST_BEAT_DETECTOR_MIN_RATE)
#define ROBUST_ANALYTICS_MAX_PPG_RATE ROBUST_MIN_OF_(ROBUST_HR_TRACKER_MAX_RATE, ROBUST_BEAT_DETECTOR_MAX_RATE)
#define ROBUST_ANALYTICS_MIN_ACC_RATE ROBUST_MAX_OF_(ROBUST_HR_TRACKER_MIN_RATE, ROBUST_CADENCE_MIN_RATE)
#define ROBUST_ANALYTICS_MAX_ACC_RATE ROBUST_MIN_OF_(ROBUST_HR_TRACKER_MAX_RATE, ROBUST_CADENCE_MAX_RATE)

/* Releases *p (if any) and stores a new record, or null when memory is short
 * or a rate is out of range (ROBUST_ANALYTICS_MIN/MAX_PPG/ACC_RATE above).
 * callbacks is copied; null means none. */
TAVRIC_API void RobustAnalytics_init(RobustAnalytics **p, double ppgRate, double accRate,
                                     const RobustAnalyticsCallbacks *callbacks);
/* Null is ignored. Does not call RobustAnalytics_finish. */
TAVRIC_API void RobustAnalytics_dealloc(RobustAnalytics *p);
/* value: the optical pulse channel (counts; it falls at systole), dated time;
 * filled nonzero: the sample was made up for a loss. NaN counts as missing. */
TAVRIC_API void RobustAnalytics_addPpg(RobustAnalytics *p, float value, double time, int filled);
/* Acceleration in g on three axes. */
TAVRIC_API void RobustAnalytics_addAcc(RobustAnalytics *p, float xG, float yG, float zG, double time, int filled);
/* 0 off the wrist, nonzero on (the default). While off, nothing is estimated. */
TAVRIC_API void RobustAnalytics_setOnWrist(RobustAnalytics *p, int onWrist);
/* Starts afresh (a new run): every estimate, interval and window is
 * forgotten; rates and callbacks stay. */
TAVRIC_API void RobustAnalytics_reset(RobustAnalytics *p);
/* End of the stream: reports the intervals still held for correction and the
 * last, partial HRV window when it has enough intervals. */
TAVRIC_API void RobustAnalytics_finish(RobustAnalytics *p);

TAVRIC_END_DECLS

#endif
